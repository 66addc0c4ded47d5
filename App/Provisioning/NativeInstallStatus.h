#pragma once

#include <optional>
#include <set>
#include <string>

namespace tervix::app {

// What is installed for the coding agents on this machine, from local files alone.
struct InstallStatus {
    bool binaryInstalled = false;
    std::optional<std::string> binaryVersion;  // "bundled" when binaryInstalled
    std::set<std::string> configuredProfiles;  // profiles whose Claude Code, Cursor or Copilot hooks run our hook
    std::set<std::string> profilesWithApiKey;  // profile-file sections holding an api_key
    bool legacyHooksPresent = false;           // an older "claude-code hook" command is left
    bool legacyMcpPresent = false;             // an MCP server still runs the tvx tool
    // False only in the value held before the first detection finished.
    bool detectionComplete = false;

    bool operator==(const InstallStatus&) const = default;
};

// Reads the settings, MCP and profile files anew on every call; no state, no writes, no
// network, and no probe fails: whatever cannot be read counts as absent.
namespace NativeInstallStatus {

// <bundle>/Contents/Helpers/tvx-hook, whether or not a file is there.
[[nodiscard]] std::string bundledHookPath();

[[nodiscard]] std::set<std::string> configuredProfilesFromSettings();

// Profiles whose commands in Cursor's or Copilot's own hooks file run the bundled hook.
[[nodiscard]] std::set<std::string> profilesFromToolHookFiles();

// Sections with a non-empty api_key; a section keyed once stays in, whatever later lines say.
[[nodiscard]] std::set<std::string> profilesWithApiKeyFromConfig();

struct LegacyArtifacts {
    bool hooks = false;
    bool mcp = false;
};
[[nodiscard]] LegacyArtifacts detectLegacyArtifacts();

[[nodiscard]] InstallStatus detectInstallStatus();

}  // namespace NativeInstallStatus
}  // namespace tervix::app
