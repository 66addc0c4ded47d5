#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileSystem/AtomicWrite.h"
#include "Platform/Json/Json.h"
#include "Shared/HooksProfile.h"

// Adds to and removes from Claude Code's user settings the hook entries that make it run the
// bundled tvx-hook on its events, one set of entries per profile of the profile file.
namespace tervix::app::TervixHookInstaller {

// Used by the uninstall when this application copy carries no hook tool.
inline constexpr std::string_view kDefaultHookPath = "/Applications/Tervix Setup.app/Contents/Helpers/tvx-hook";
inline constexpr std::string_view kDefaultToolMatcher = "Bash|Edit|Write|Task|mcp__.*";

// The tvx-hook inside the running application bundle, when a file is there.
[[nodiscard]] std::optional<std::string> bundledHookPath();

// Replaces the profile's entries with a fresh set. Ok when the settings file was written;
// otherwise `error` names the file (or the missing hook tool) and says why.
[[nodiscard]] platform::fs::WriteResult install(std::string_view profile, bool governance);

// Removes the profile's entries, or every entry of ours without a profile. Ok when there was
// nothing to remove from (no file, no "hooks" object) or the write succeeded; a file that cannot
// be read, is not JSON or holds no object is left as it is and fails. `error` names the file and
// says why.
[[nodiscard]] platform::fs::WriteResult uninstall(std::optional<std::string_view> profile);

struct EventSpec {
    std::string event;
    std::vector<platform::json::Value> groups;
};

// The events the hooks profile turns on, in order, each with its groups running `command`.
[[nodiscard]] std::vector<EventSpec> hookSpecs(const std::string& command, bool governance,
                                               const std::optional<HooksProfile::Tool>& profile);

// One group holding one entry that runs `command`.
[[nodiscard]] platform::json::Value group(std::optional<std::string_view> matcher, int timeout,
                                          const std::string& command);

// The settings object, or nothing when the file is missing or unusable.
[[nodiscard]] std::optional<platform::json::Value> readSettings();
[[nodiscard]] bool writeSettings(const platform::json::Value& settings);

}  // namespace tervix::app::TervixHookInstaller
