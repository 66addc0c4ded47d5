#pragma once

#include <map>
#include <optional>
#include <string>

namespace tervix::harness {

// "--name value" pairs from a command line; nothing when an argument is left without a value.
[[nodiscard]] inline std::optional<std::map<std::string, std::string>> parseOptions(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (!name.starts_with("--") || i + 1 >= argc) return std::nullopt;
        options[name.substr(2)] = argv[i + 1];
    }
    return options;
}

[[nodiscard]] inline std::string option(const std::map<std::string, std::string>& options, const std::string& name,
                                        const std::string& fallback = "") {
    const auto found = options.find(name);
    return found == options.end() ? fallback : found->second;
}

}  // namespace tervix::harness
