#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>

// On a managed Mac, wires the coding-agent hook into Claude Code, Cursor and Copilot for each
// tool the control plane configured for this enrolled device and whose hook is not in place.
namespace tervix::app::AutoInstaller {

// Reinstalls and restarts the LaunchAgents; called once after a successful Claude Code install.
using DaemonReinstall = std::function<void()>;

// How long tvx-hook may take to wire a tool; a hook that has not ended by then counts as failed.
inline constexpr std::chrono::seconds kHookInstallBound{60};

// The Claude Code hook events and entry keys Claude Code accepts in its settings file.
[[nodiscard]] const std::set<std::string, std::less<>>& claudeValidEvents();
[[nodiscard]] const std::set<std::string, std::less<>>& claudeValidHookKeys();

// Blocking: up to three agent-configuration requests, the hook installer and tvx-hook; after a
// Claude Code install, the LaunchAgent installer.
void run();
// The same with another reinstall of the LaunchAgents (tests).
void run(const DaemonReinstall& installAndStart);

// Whether the tool of `profile` already runs our hook, from its hook file alone.
[[nodiscard]] bool isWired(std::string_view profile);
// Whether Claude Code would reject the hooks of the settings file at `file`; an unreadable or
// unparsable file answers false.
[[nodiscard]] bool claudeSettingsHasInvalidHooks(const std::string& file);
[[nodiscard]] bool install(std::string_view profile);
// Runs the bundled tvx-hook with one flag, its streams and environment ours; true on status 0
// within `bound`.
[[nodiscard]] bool runBundledHook(std::string_view flag, std::chrono::milliseconds bound = kHookInstallBound);

}  // namespace tervix::app::AutoInstaller
