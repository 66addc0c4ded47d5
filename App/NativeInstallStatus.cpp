/*
 * Reports the install state for the native app. It checks whether the bundled tvx-hook exists,
 * which profiles Claude Code's hook commands name, which profiles have an API key in the config
 * file, and whether commands holding only the legacy text or a tvx MCP server remain. The settings
 * checks share one walk over Claude Code's hook entries. detectInstallStatus gathers every answer
 * into one InstallStatus, and each call rereads the files.
 */
#include "App/NativeInstallStatus.h"

#include <functional>
#include <string_view>

#include "App/AppLogs.h"
#include "App/ClaudeSettings.h"
#include "App/Globals.h"
#include "App/ProfileLines.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Text/Utf8.h"

namespace tervix::app::NativeInstallStatus {
namespace {

namespace fs = platform::fs;
namespace json = platform::json;
namespace paths = platform::paths;

// Calls `visit` with each text command of Claude Code's hook entries until it returns false.
// An event or group list holding anything but objects is skipped whole.
void forEachHookCommand(const std::function<bool(std::string_view)>& visit) {
    // Any read status other than ok ends the walk before visit is ever called.
    const auto read = ClaudeSettings::read();
    if (read.status != ClaudeSettings::ReadStatus::ok) return;
    const auto hooks = read.settings.find("hooks");
    if (hooks == read.settings.end() || !hooks->is_object()) return;
    for (const auto& [event, groups] : hooks->items()) {
        if (!ClaudeSettings::isArrayOfObjects(groups)) continue;
        for (const auto& group : groups) {
            const auto entries = group.find("hooks");
            if (entries == group.end() || !ClaudeSettings::isArrayOfObjects(*entries)) continue;
            for (const auto& entry : *entries) {
                const auto command = entry.find("command");
                if (command == entry.end() || !command->is_string()) continue;
                // visit gets a view into the parsed settings, which read owns, so the view must
                // not be kept past the call.
                if (!visit(command->get_ref<const std::string&>())) return;
            }
        }
    }
}

// The hook path may have been written quoted for the shell; a path holding a "'" then no
// longer appears as plain text in the command.
bool runsBundledHook(std::string_view command, const std::string& hookPath) {
    return command.find(hookPath) != std::string_view::npos || ClaudeSettings::commandRunsHook(command, hookPath);
}

// True when any server in ~/.claude/.mcp.json has a command exactly equal to "tvx". A missing
// file, invalid JSON or a non-object mcpServers gives false, and arguments and other fields are
// not looked at.
bool mcpRunsTvx() {
    const auto text = fs::readFile(paths::join(paths::homeDirectory(), ".claude/.mcp.json"));
    if (!text) return false;
    const auto root = json::parseObject(*text);
    if (!root) return false;
    const auto servers = root->find("mcpServers");
    if (servers == root->end() || !servers->is_object()) return false;
    for (const auto& [name, server] : servers->items()) {
        if (!server.is_object()) continue;
        const auto command = server.find("command");
        if (command != server.end() && command->is_string() && *command == "tvx") return true;
    }
    return false;
}

}  // namespace

// The path inside the bundle's helpers folder that every command check here compares against.
std::string bundledHookPath() {
    return paths::join(platform::bundle::helpersDirectory(), "tvx-hook");
}

std::set<std::string> configuredProfilesFromSettings() {
    std::set<std::string> profiles;
    const std::string hookPath = bundledHookPath();
    forEachHookCommand([&](std::string_view command) {
        // A command counts if it runs the bundled hook or holds the legacy command text. Only
        // counted commands with a profile argument add a name, and the set drops duplicates.
        const bool counts = runsBundledHook(command, hookPath) ||
                            command.find(ClaudeSettings::kLegacyCommand) != std::string_view::npos;
        if (counts) {
            if (auto profile = ClaudeSettings::profileArgument(command)) profiles.insert(std::move(*profile));
        }
        // Never stops the walk early, so every hook entry is seen.
        return true;
    });
    return profiles;
}

std::set<std::string> profilesWithApiKeyFromConfig() {
    std::set<std::string> profiles;
    const auto text = fs::readFile(paths::join(kConfigDir(), "config"));
    // A missing config file, or one that is not valid UTF-8, gives an empty set.
    if (!text || !platform::text::isValidUtf8(*text)) return profiles;
    forEachQuotedKeyLine(*text, [&](const QuotedKeyLine& line) {
        // The section of each api_key line with a non-empty value is added; an api_key line with
        // an empty value adds nothing.
        if (line.key == "api_key" && !line.value.empty()) profiles.emplace(line.section);
    });
    return profiles;
}

LegacyArtifacts detectLegacyArtifacts() {
    LegacyArtifacts found;
    const std::string hookPath = bundledHookPath();
    forEachHookCommand([&](std::string_view command) {
        // Legacy only when the command holds the legacy text and does not also run the bundled
        // hook. Returning false on the first such command stops the walk, so found.hooks stays
        // true once set.
        found.hooks = command.find(ClaudeSettings::kLegacyCommand) != std::string_view::npos &&
                      !runsBundledHook(command, hookPath);
        return !found.hooks;
    });
    found.mcp = mcpRunsTvx();
    return found;
}

InstallStatus detectInstallStatus() {
    debugLog("detectInstallStatus: native");
    InstallStatus status;
    // Only the hook file's presence is checked; its version is reported as the fixed word
    // "bundled".
    status.binaryInstalled = fs::exists(bundledHookPath());
    if (status.binaryInstalled) status.binaryVersion = "bundled";
    status.configuredProfiles = configuredProfilesFromSettings();
    status.profilesWithApiKey = profilesWithApiKeyFromConfig();
    const LegacyArtifacts legacy = detectLegacyArtifacts();
    status.legacyHooksPresent = legacy.hooks;
    status.legacyMcpPresent = legacy.mcp;
    // Set only after every check above has run.
    status.detectionComplete = true;
    return status;
}

}  // namespace tervix::app::NativeInstallStatus
