#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tervix {

// What tvx-hook's arguments ask for.
struct CommandLine {
    std::optional<std::string> requestedProfile;
    std::string app = "claude";
    std::optional<std::string> installApp;  // "cursor" or "copilot": install mode

    // Options are compared exactly; a value-taking option as the last argument is skipped;
    // the last occurrence wins.
    static CommandLine parse(std::span<const std::string_view> argv);

    // The process name the configuration loader asks the control plane about.
    [[nodiscard]] std::string_view processName() const;

    friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

}  // namespace tervix
