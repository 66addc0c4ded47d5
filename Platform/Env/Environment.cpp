/*
 * Reads variables from the real process environment or from a map for tests. environment() chooses
 * between them through one installed pointer, which ScopedEnvironment sets and later restores, so
 * nested scopes must end in reverse order.
 */
#include "Platform/Env/Environment.h"

#include <unistd.h>

#include <cstdlib>

namespace tervix::platform {
namespace {
const Environment* installed = nullptr;
}

std::vector<std::pair<std::string, std::string>> ProcessEnvironment::variables() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Splits at the first '=', so "A=b=c" gives ("A", "b=c"); entries without any '=' are
        // skipped.
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        out.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> MapEnvironment::variables() const {
    return {values_.begin(), values_.end()};
}

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
    // The transparent comparator lets the view be looked up without building a string.
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

const Environment& environment() {
    static const ProcessEnvironment process;
    return installed != nullptr ? *installed : process;
}

ScopedEnvironment::ScopedEnvironment(const Environment& env) : previous_(installed) {
    installed = &env;
}
ScopedEnvironment::~ScopedEnvironment() {
    installed = previous_;
}

}  // namespace tervix::platform
