/*
 * Wires tvx-hook into coding tools on managed Macs. run first checks that the Mac is managed. For
 * each of three tools it asks DeviceIdentity which agent the tool maps to, and skips tools with no
 * agent slug or upload key, or whose hook is already wired. The rest are installed: Claude Code
 * through the hook installer, and Cursor and Copilot by running the bundled tvx-hook with a flag.
 * A successful Claude Code install then runs the LaunchAgent reinstall once, after the loop.
 */
#include "App/Provisioning/AutoInstaller.h"

#include <array>

#include "App/Provisioning/ClaudeSettings.h"
#include "App/Provisioning/ManagedConfigBridge.h"
#include "App/Provisioning/PolicyDaemonInstaller.h"
#include "App/Provisioning/TervixHookInstaller.h"
#include "App/Provisioning/ToolHooksFiles.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Tools/ToolRunner.h"
#include "Shared/DeviceIdentity.h"

namespace tervix::app::AutoInstaller {
namespace {

namespace json = platform::json;
namespace paths = platform::paths;

const platform::Logger& autoInstallLog() {
    static const platform::Logger log("dev.tervix.setup", "auto-install");
    return log;
}

struct ToolEntry {
    std::string_view process;  // asked of the agent-configuration lookup
    std::string_view profile;
};

// Each entry pairs the name passed to DeviceIdentity::resolve with the profile that isWired and
// install switch on.
constexpr std::array<ToolEntry, 3> kTools{{
    {"claude", "claude-code"},
    {"Cursor", "cursor"},
    {"copilot", "copilot"},
}};

std::string homeFile(std::string_view relative) {
    return paths::join(paths::homeDirectory(), relative);
}

bool textContainsHook(const std::string& file) {
    const auto text = platform::fs::readFile(file);
    // A plain substring test, so any mention of tvx-hook anywhere in the file counts as wired; an
    // unreadable file counts as not wired.
    return text && text->find("tvx-hook") != std::string::npos;
}

// An empty object passes, and one key outside `allowed` fails the whole object.
bool hasOnlyKeysOf(const json::Value& object, const std::set<std::string, std::less<>>& allowed) {
    for (const auto& item : object.items()) {
        if (!allowed.contains(item.key())) return false;
    }
    return true;
}

}  // namespace

const std::set<std::string, std::less<>>& claudeValidEvents() {
    static const std::set<std::string, std::less<>> events{"SessionStart", "UserPromptSubmit", "PreToolUse",
                                                           "PostToolUse",  "Notification",     "Stop",
                                                           "SubagentStop", "SessionEnd",       "PreCompact"};
    return events;
}

const std::set<std::string, std::less<>>& claudeValidHookKeys() {
    static const std::set<std::string, std::less<>> keys{"type", "command", "timeout"};
    return keys;
}

void run() {
    run(PolicyDaemonInstaller::installAndStart);
}

void run(const DaemonReinstall& installAndStart) {
    if (!ManagedConfigBridge::isManaged()) {
        autoInstallLog().debug("unmanaged — skipping auto-install (interactive Setup handles it)");
        return;
    }
    bool claudeInstalled = false;
    for (const ToolEntry& tool : kTools) {
        const auto resolved = DeviceIdentity::resolve(tool.process);
        // A tool with no resolved configuration, or with an empty agent slug or upload key, is
        // left alone.
        if (!resolved || resolved->agentSlug.empty() || resolved->uploadKey.empty()) continue;
        if (isWired(tool.profile)) continue;
        const bool ok = install(tool.profile);
        autoInstallLog().notice("auto-installed %{public}s → agent %{public}s ok=%{bool}d", tool.profile,
                                resolved->agentSlug, ok);
        // Only a successful claude-code install sets the flag, however many tools were wired.
        if (ok && tool.profile == "claude-code") claudeInstalled = true;
    }
    // An empty DaemonReinstall is skipped, so a caller can pass {} to leave the LaunchAgents
    // untouched.
    if (claudeInstalled && installAndStart) installAndStart();
}

// Cursor needs the hook text in its file, and Copilot only needs its file to exist. Any other
// profile is checked as Claude Code: the hook text must be present and no hook entry may be one
// Claude Code would reject.
bool isWired(std::string_view profile) {
    if (profile == "cursor") return textContainsHook(ToolHooksFiles::cursorPath());
    if (profile == "copilot") return platform::fs::exists(ToolHooksFiles::copilotPath());
    const std::string settings = homeFile(".claude/settings.json");
    return textContainsHook(settings) && !claudeSettingsHasInvalidHooks(settings);
}

bool claudeSettingsHasInvalidHooks(const std::string& file) {
    const auto text = platform::fs::readFile(file);
    const auto settings = text ? json::parseObject(*text) : std::nullopt;
    const json::Value* hooks = settings ? json::getObject(*settings, "hooks") : nullptr;
    if (hooks == nullptr) return false;
    // One unknown event name makes the whole hooks object invalid before any entry is read; for
    // example {"OnSave": []} gives true.
    if (!hasOnlyKeysOf(*hooks, claudeValidEvents())) return true;
    for (const auto& event : hooks->items()) {
        // Events and groups that are not lists of objects are skipped rather than counted as
        // invalid, so past the event names only an unknown key inside an entry gives true.
        if (!ClaudeSettings::isArrayOfObjects(event.value())) continue;
        for (const json::Value& group : event.value()) {
            const json::Value* entries = json::getArray(group, "hooks");
            if (entries == nullptr || !ClaudeSettings::isArrayOfObjects(*entries)) continue;
            for (const json::Value& entry : *entries) {
                if (!hasOnlyKeysOf(entry, claudeValidHookKeys())) return true;
            }
        }
    }
    return false;
}

bool install(std::string_view profile) {
    if (profile == "claude-code") return TervixHookInstaller::install("claude-code", true).ok;
    if (profile == "cursor") return runBundledHook("--install-cursor");
    if (profile == "copilot") return runBundledHook("--install-copilot");
    // Any profile other than the three known ones answers false without running anything.
    return false;
}

bool runBundledHook(std::string_view flag, std::chrono::milliseconds bound) {
    const auto hook = TervixHookInstaller::bundledHookPath();
    // With no bundled hook found, nothing runs and the answer is false.
    if (!hook) return false;
    // Bounded, unlike a plain wait: a hung hook must not stall the launch work or the keeper.
    const auto ran = platform::tools::runTool(*hook, {std::string(flag)}, bound, {.inheritStdio = true});
    return ran.started && !ran.timedOut && ran.exitStatus == 0;
}

}  // namespace tervix::app::AutoInstaller
