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
    // The tool event the command was installed for (`--event`): Copilot names the event of a
    // payload only in its Claude-Code-compatible form.
    std::optional<std::string> event;
    // Why the first skipped argument was skipped (empty for a request for help): the agents never
    // pass one, so a person at a terminal is shown the usage, and the reply stays the same.
    std::optional<std::string> skipped;

    // Options are compared exactly; a value-taking option as the last argument, or followed by
    // an option word (one starting with "-") instead of its value, is skipped; the last
    // occurrence wins.
    static CommandLine parse(std::span<const std::string_view> argv);

    // The process name the configuration loader asks the control plane about.
    [[nodiscard]] std::string_view processName() const;

    friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

}  // namespace tervix
