/*
 * Works out, from local files alone, which agent hooks, API keys and leftover older wiring this
 * machine has, and gathers them into one InstallStatus. forEachHookCommand walks the hook commands
 * in Claude Code's settings and feeds both configuredProfilesFromSettings and
 * detectLegacyArtifacts. profilesFromToolHookFiles reads Cursor's and Copilot's own hooks files,
 * and profilesWithApiKeyFromConfig scans the quoted key lines of the profile file.
 * detectInstallStatus calls each of them in turn and merges the two profile sets, so a file that
 * is missing or malformed only shrinks the result.
 */
#include "App/Provisioning/NativeInstallStatus.h"

#include <filesystem>
#include <functional>
#include <string_view>

#include "App/Common/AppLogs.h"
#include "App/Common/Globals.h"
#include "App/Provisioning/ClaudeSettings.h"
#include "App/Provisioning/ToolHooksFiles.h"
#include "App/SignIn/ProfileLines.h"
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
    const auto read = ClaudeSettings::read();
    // A settings file that cannot be read yields no commands at all, so callers see no hooks
    // rather than an error.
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
                // Returning from the whole function, not just this loop, is what lets a visitor
                // stop the walk at its first hit, as detectLegacyArtifacts does.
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

// True as soon as any object under mcpServers has the exact string "tvx" as its command; server
// names and arguments are never looked at.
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

std::string bundledHookPath() {
    return paths::join(platform::bundle::helpersDirectory(), "tvx-hook");
}

std::set<std::string> configuredProfilesFromSettings() {
    std::set<std::string> profiles;
    const std::string hookPath = bundledHookPath();
    // The visitor always returns true, so every command is seen; a command counts when it runs the
    // bundled hook or contains the legacy command, and adds a profile only if profileArgument
    // finds one.
    forEachHookCommand([&](std::string_view command) {
        const bool counts = runsBundledHook(command, hookPath) ||
                            command.find(ClaudeSettings::kLegacyCommand) != std::string_view::npos;
        if (counts) {
            if (auto profile = ClaudeSettings::profileArgument(command)) profiles.insert(std::move(*profile));
        }
        return true;
    });
    return profiles;
}

// tvx-hook writes its resolved path, so the bundle path is matched as given and as resolved.
std::set<std::string> profilesFromToolHookFiles() {
    const std::string hookPath = bundledHookPath();
    std::vector<std::string> hookPaths = {hookPath};
    std::error_code error;
    // A failed resolve, such as for a hook file that is not there, leaves only the path as given.
    const auto resolved = std::filesystem::canonical(hookPath, error);
    // The resolved path is added only when it differs, so a path without links is tried once.
    if (!error && resolved.string() != hookPath) hookPaths.push_back(resolved.string());

    std::set<std::string> profiles;
    for (const std::string& file : {ToolHooksFiles::cursorPath(), ToolHooksFiles::copilotPath()}) {
        const auto text = fs::readFile(file);
        const auto root = text ? json::parseObject(*text) : std::nullopt;
        if (!root) continue;
        const auto hooks = root->find("hooks");
        if (hooks == root->end() || !hooks->is_object()) continue;
        for (const auto& [event, entries] : hooks->items()) {
            if (!entries.is_array()) continue;
            for (const auto& entry : entries) {
                const auto command = entry.is_object() ? json::getString(entry, "command") : std::nullopt;
                if (!command) continue;
                // Paths are tried in order and the first one that yields arguments ends the search
                // for this entry, even when those arguments name no profile.
                for (const std::string& path : hookPaths) {
                    const auto arguments = ClaudeSettings::hookArguments(*command, path);
                    if (!arguments) continue;
                    if (auto profile = ClaudeSettings::profileArgument(*arguments)) profiles.insert(*profile);
                    break;
                }
            }
        }
    }
    return profiles;
}

std::set<std::string> profilesWithApiKeyFromConfig() {
    std::set<std::string> profiles;
    const auto text = fs::readFile(configPath());
    // Text that is not valid UTF-8 is treated like a missing file, giving no profiles.
    if (!text || !platform::text::isValidUtf8(*text)) return profiles;
    forEachQuotedKeyLine(*text, [&](const QuotedKeyLine& line) {
        if (line.key == "api_key" && !line.value.empty()) profiles.emplace(line.section);
    });
    return profiles;
}

LegacyArtifacts detectLegacyArtifacts() {
    LegacyArtifacts found;
    const std::string hookPath = bundledHookPath();
    forEachHookCommand([&](std::string_view command) {
        // Each visit overwrites the flag, but the walk stops at the first true, so it ends true
        // only if some legacy command does not also run the bundled hook.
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
    // Only the file's presence is checked; the version is the fixed word "bundled" and is never
    // read from the binary.
    status.binaryInstalled = fs::exists(bundledHookPath());
    if (status.binaryInstalled) status.binaryVersion = "bundled";
    status.configuredProfiles = configuredProfilesFromSettings();
    // Cursor and Copilot are wired through their own hooks files, never Claude Code's settings.
    status.configuredProfiles.merge(profilesFromToolHookFiles());
    status.profilesWithApiKey = profilesWithApiKeyFromConfig();
    const LegacyArtifacts legacy = detectLegacyArtifacts();
    status.legacyHooksPresent = legacy.hooks;
    status.legacyMcpPresent = legacy.mcp;
    // Set only after every probe has run, so a status with this flag set always holds a full
    // detection.
    status.detectionComplete = true;
    return status;
}

}  // namespace tervix::app::NativeInstallStatus
