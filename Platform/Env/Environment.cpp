#include "Platform/Env/Environment.h"

#include <cstdlib>

namespace tervix::platform {
namespace {
const Environment* installed = nullptr;
}

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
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
