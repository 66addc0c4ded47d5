/*
 * Runs the Setup tab's create-agent, install and uninstall flows, reporting each step to the card
 * through the Sink and writing entries to the install log. Child programs, the bundled hook's
 * path, the computer name, the user id, the daemon restart and the health checks all go through
 * the Environment; an empty member there falls back to the real call. An install goes in a fixed
 * order: bundled hook check, hook key minting, profile merge, hook wiring, daemon restart, then
 * health checks for some profiles. It stops at the first failure with `fail`. An uninstall runs
 * every step anyway and gathers what was left undone into one closing message. The other functions
 * are pure helpers that give the view its choices, dialog texts, masked keys and labels.
 */
#include "App/Tabs/Setup/ToolInstallRuns.h"

#include "App/Common/AppLogs.h"
#include "App/Provisioning/PolicyDaemonInstaller.h"
#include "App/Provisioning/TervixHookInstaller.h"
#include "App/Provisioning/ToolHooksFiles.h"
#include "App/SignIn/ProfileFile.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Host/Host.h"
#include "Platform/Process/CurrentProcess.h"
#include "Platform/Text/Trim.h"
#include "Platform/Tools/ToolTable.h"
#include "Platform/Url/Url.h"

namespace tervix::app::ToolInstallRuns {
namespace {

namespace child = platform::tools;

// Keys shorter than this would show most of themselves in their last four characters.
constexpr size_t kShortestMaskedKey = 13;

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// Whole seconds print as seconds and anything else as milliseconds: 60000 gives "60 s", 1500 gives
// "1500 ms".
std::string boundText(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 != 0) return std::to_string(bound.count()) + " ms";
    return std::to_string(bound.count() / 1000) + " s";
}

// Every child launch in this file passes through here, so a set `runTool` replaces all of them at
// once.
child::ToolRun run(const Environment& environment, const std::string& program,
                   const std::vector<std::string>& arguments, std::chrono::milliseconds bound,
                   const child::ToolOptions& options) {
    if (environment.runTool) return environment.runTool(program, arguments, bound, options);
    return child::runTool(program, arguments, bound, options);
}

std::optional<std::string> bundledHook(const Environment& environment) {
    return environment.bundledHookPath ? environment.bundledHookPath() : TervixHookInstaller::bundledHookPath();
}

// A sink without a message callback drops the text, and the run carries on.
void message(const Sink& sink, const std::string& profile, std::string_view text, bool isError = false) {
    if (sink.message) sink.message(profile, std::string(text), isError);
}

// The error text goes out before `failed`, so the card already shows why when its button comes
// back.
void fail(const Sink& sink, const std::string& profile, std::string_view text) {
    message(sink, profile, text, true);
    if (sink.failed) sink.failed(profile);
}

// Any profile other than cursor or copilot gets the Claude Code hint, claude-cowork included.
std::string restartHint(std::string_view profile) {
    if (profile == "cursor") return "Restart Cursor";
    if (profile == "copilot") return "Restart Copilot";
    return "Restart Claude Code CLI";
}

std::string couldNotWrite(const std::string& path, const std::string& reason) {
    return "could not write " + path + ": " + reason;
}

std::string profileNotSaved(const std::string& reason) {
    return "Failed to save profile to " + configPath() + ": " + reason + ". See " + std::string(kInstallLogPath) + ".";
}

// Reasons are joined with "; ": {"a", "b"} gives "Uninstall incomplete: a; b. See " followed by
// the log path.
std::string uninstallIncomplete(const std::vector<std::string>& notDone) {
    std::string text = "Uninstall incomplete: ";
    for (size_t i = 0; i < notDone.size(); ++i)
        text += (i == 0 ? "" : "; ") + notDone[i];
    return text + ". See " + std::string(kInstallLogPath) + ".";
}

// Only these two profiles get health checks after an install; every other profile reports zero
// failures.
bool runsHealthCheck(std::string_view profile) {
    return profile == "claude-code" || profile == "claude-cowork";
}

// The hooks file tvx-hook writes for an install flag, as its own failure line names it.
std::string hooksFileShown(std::string_view flag) {
    // Any flag other than "--install-copilot" is taken to be the Cursor one.
    return flag == "--install-copilot" ? "~/.copilot/hooks/tervix.json" : "~/.cursor/hooks.json";
}

// The last line a child wrote on standard error, without its "tvx-hook: " prefix.
std::string lastLineSaid(std::string_view errors) {
    const std::string_view text = platform::text::trimmed(errors, platform::text::kWhitespaceAndLineBreaks);
    // Trimming first keeps a trailing line break from making the last line empty, and with no
    // newline the whole trimmed text is the line. For example, "x\ntvx-hook: denied\n" gives
    // "denied".
    std::string_view line = text.substr(text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1);
    if (line.starts_with("tvx-hook: ")) line.remove_prefix(std::string_view("tvx-hook: ").size());
    return std::string(line);
}

// The bundled tvx-hook once in install mode; not ok with the reason when it did not exit with 0.
platform::fs::WriteResult bundledHookInstall(std::string_view flag, const Environment& environment) {
    const auto hook = bundledHook(environment);
    // Without a bundled hook nothing is started, and the reason names the missing tool.
    if (!hook) return {false, "no bundled tvx-hook"};
    // Its answer line is not read; what it says on standard error is why a failed install failed.
    const child::ToolRun ran =
        run(environment, *hook, {std::string(flag)}, environment.hookBound, {.captureErrors = true});
    const std::string command = "tvx-hook " + std::string(flag);
    // The checks go in this order, so the exit status is read only for a child that started and
    // ended within its bound.
    if (!ran.started) {
        _installLog("runBundledHookInstall(" + std::string(flag) + ") failed: " + ran.launchError);
        return {false, command + " could not be started: " + ran.launchError};
    }
    if (ran.timedOut) {
        _installLog("runBundledHookInstall(" + std::string(flag) + ") failed: timed out after " +
                    boundText(environment.hookBound));
        return {false, command + " timed out after " + boundText(environment.hookBound)};
    }
    if (ran.exitStatus != 0) {
        const std::string said = lastLineSaid(ran.errors);
        // When the child said nothing on standard error, the message points to the system-log line
        // that holds the reason.
        if (!said.empty())
            return {false, command + " exited with status " + std::to_string(ran.exitStatus) + ": " + said};
        return {false, command + " exited with status " + std::to_string(ran.exitStatus) +
                           "; why is in its system-log line \"failed to write " + hooksFileShown(flag) + ": …\""};
    }
    return {true, {}};
}

// Step 4: the tool's hooks; Cursor and Copilot are wired by tvx-hook itself.
platform::fs::WriteResult wireHooks(const Tool& tool, const Environment& environment) {
    // For every profile other than cursor and copilot, the hooks are written in-process instead of
    // by a child.
    if (tool.profile == "cursor") return bundledHookInstall("--install-cursor", environment);
    if (tool.profile == "copilot") return bundledHookInstall("--install-copilot", environment);
    return TervixHookInstaller::install(tool.profile, true);
}

}  // namespace

// The missing key is checked first, so an empty key with `kCreateSentinel` picked still gives
// signInFirst. An empty pick counts the same as no pick.
InstallChoice chooseInstall(std::string_view connectApiKey, const std::optional<std::string>& picked) {
    if (connectApiKey.empty()) return InstallChoice::signInFirst;
    if (!picked || picked->empty()) return InstallChoice::pickAnAgent;
    return *picked == kCreateSentinel ? InstallChoice::createAgent : InstallChoice::install;
}

CreateAgentTexts createAgentTexts(const Tool& tool) {
    const std::string name(tool.name);
    return {"Create new agent", "Give this agent a name. It'll be linked to " + name + " events from this machine.",
            "e.g. Rilo's " + name, "Create", "Cancel"};
}

// An entry of only spaces or line breaks counts as blank and gives nothing.
std::optional<std::string> agentNameFromDialog(bool confirmed, std::string_view entered) {
    const std::string_view name = platform::text::trimmed(entered, platform::text::kWhitespaceAndLineBreaks);
    if (!confirmed || name.empty()) return std::nullopt;
    return std::string(name);
}

std::string creatingAgentMessage(std::string_view name) {
    return "Creating agent \"" + std::string(name) + "\"…";
}

// Profiles other than cursor and copilot get the Claude Code settings.json text.
UninstallTexts uninstallTexts(std::string_view profile) {
    std::string hooks = "Removes Tervix hooks from Claude Code's settings.json";
    if (profile == "cursor") hooks = "Removes Tervix hooks from Cursor's ~/.cursor/hooks.json";
    if (profile == "copilot") hooks = "Removes Tervix's Copilot hooks file ~/.copilot/hooks/tervix.json";
    return {"Uninstall " + std::string(profile) + "?",
            hooks +
                ", clears the api_key from ~/.tervix/config, and stops the background daemons. Your other "
                "~/.tervix/config profiles, Keychain entries, and the Python tvx CLI (if installed via pipx) are NOT "
                "affected.",
            "Uninstall", "Cancel"};
}

// A 13-character key shows as "***" and its last four characters. A 12-character or empty key
// shows as "***" alone.
std::string maskedKey(std::string_view key) {
    if (key.size() < kShortestMaskedKey) return "***";
    return "***" + std::string(key.substr(key.size() - 4));
}

// An empty computer name gives "this machine (" + tool name + ")".
std::string hookKeyLabel(std::string_view computerName, std::string_view toolName) {
    return (computerName.empty() ? std::string("this machine") : std::string(computerName)) + " (" +
           std::string(toolName) + ")";
}

// The search is linear over `tools` and the first match wins. The pointer is into that table, or
// null when no tool has the profile.
const Tool* toolForProfile(std::string_view profile) {
    for (const Tool& tool : tools)
        if (tool.profile == profile) return &tool;
    return nullptr;
}

void createAgentAndInstall(const Tool& tool, const std::string& name, const ConnectSnapshot& connect,
                           const Environment& environment, const Sink& sink) {
    const std::string profile(tool.profile);
    // An empty slug means the agent was not created, so neither the agent list nor the install
    // runs.
    const std::string slug = createAgent(connect.apiUrl, connect.apiKey, name, profile);
    if (slug.empty()) {
        fail(sink, profile, kCreateFailed);
        return;
    }
    // The list is fetched again after the create, so the main thread gets the new agent before the
    // install's messages start; an empty list is passed on as is.
    std::vector<RemoteAgent> agents = listAgents(connect.apiUrl, connect.apiKey);
    if (sink.agentsFetched) sink.agentsFetched(std::move(agents));
    runSingleToolInstall(tool, slug, connect, environment, sink);
}

void runSingleToolInstall(const Tool& tool, const std::string& slug, const ConnectSnapshot& connect,
                          const Environment& environment, const Sink& sink) {
    const std::string profile(tool.profile);
    _installLog("======== INSTALL START (native) tool=" + profile + " agent=" + slug + " ========");

    // This check comes before any network call, so a missing hook fails without minting a key; the
    // wiring step asks for the path again.
    const bool hookPresent = bundledHook(environment).has_value();
    _installLog(std::string("ENV  bundled tvx-hook present=") + boolText(hookPresent));
    _installLog("ENV  connectApiUrl=" + platform::url::loggable(connect.apiUrl) +
                " connectApiKey=" + maskedKey(connect.apiKey));
    // `fail` returns nothing, so `return fail(...)` just ends the run after reporting.
    if (!hookPresent) return fail(sink, profile, kHookMissing);

    message(sink, profile, "Minting hook key for this machine…");
    const std::string computer =
        environment.computerName ? environment.computerName() : platform::host::localizedName();
    const std::string label = hookKeyLabel(computer, tool.name);
    // An empty key is the minting's failure; the log line above then shows "***".
    const std::string hookKey = mintHookKey(connect.apiUrl, connect.apiKey, slug, label, profile);
    _installLog("STEP mintHookKey returned key=" + maskedKey(hookKey));
    if (hookKey.empty()) return fail(sink, profile, kMintFailed);

    message(sink, profile, "Saving profile…");
    // A folder that cannot be made shows up as the merge's own failure just below.
    (void)platform::fs::makeDirectories(kConfigDir());
    // Going on without the section would leave the tool's hooks running with no key.
    if (const auto saved = mergeConfig(configPath(), profile, hookKey, connect.apiUrl, slug, ""); !saved) {
        _installLog("STEP could not write profile [" + profile + "] to " + configPath() + ": " + saved.error);
        return fail(sink, profile, profileNotSaved(saved.error));
    }
    _installLog("STEP wrote profile [" + profile + "] to " + configPath());

    message(sink, profile, "Configuring hooks…");
    const auto wired = wireHooks(tool, environment);
    // The card points here, so the entry says why, not only that it failed.
    _installLog("STEP hook install (" + profile + ") ok=" + boolText(wired.ok) +
                (wired.ok ? std::string() : " (" + wired.error + ")"));
    // The card gets a generic line that points to the log; the reason itself is only in the entry
    // written just above.
    if (!wired)
        return fail(sink, profile,
                    "Failed to write " + std::string(tool.name) + " hooks. See " + std::string(kInstallLogPath) + ".");

    message(sink, profile, "Restarting daemons…");
    // The daemon restart reports no result here, so this step cannot fail the install.
    if (environment.installAndStart)
        environment.installAndStart();
    else
        PolicyDaemonInstaller::installAndStart();
    _installLog("STEP daemons restarted");

    // This stays 0 for profiles without health checks, so they always get the restart summary.
    int failures = 0;
    if (runsHealthCheck(profile)) {
        message(sink, profile, "Running health check…");
        std::vector<NativeHealthCheck::Record> results =
            environment.runChecks ? environment.runChecks(profile) : NativeHealthCheck::runChecks(profile);
        failures = NativeHealthCheck::failureCount(results);
        _installLog("STEP health checks: " + std::to_string(results.size()) + " total, " + std::to_string(failures) +
                    " failed");
        // The records go to the sink only after their failures are counted, since they are moved.
        if (sink.doctorResults) sink.doctorResults(std::move(results));
    }

    const bool hasIssues = failures > 0;
    // For example, 2 failures give "Installed but 2 issue(s) — see Troubleshoot." with isError
    // true.
    const std::string summary = hasIssues
                                    ? "Installed but " + std::to_string(failures) + " issue(s) — see Troubleshoot."
                                    : "✓ Installed. " + restartHint(profile) + " to activate.";
    _installLog("======== INSTALL END tool=" + profile + " summary=" + summary + " ========");
    if (sink.installed) sink.installed(profile, summary, hasIssues);
}

void runUninstall(const std::string& profile, const ConnectSnapshot& connect, const Environment& environment,
                  const Sink& sink) {
    // Unlike the install, no step here ends the run early; each failure is recorded and the next
    // step still runs.
    _installLog("======== UNINSTALL START profile=" + profile + " ========");
    message(sink, profile, kUninstalling);

    // Each step that did not happen is named with its file and reason, on the card and in the log.
    std::vector<std::string> notDone;
    const auto stripped = TervixHookInstaller::uninstall(profile);
    std::string strippedEntry = "STEP stripped hooks for [" + profile + "] ok=" + boolText(stripped.ok);
    if (!stripped) {
        notDone.push_back(stripped.error);
        strippedEntry += " (" + stripped.error + ")";
    }
    _installLog(strippedEntry);

    // Cursor and Copilot run tvx-hook from hooks files of their own.
    if (const auto file = ToolHooksFiles::pathForProfile(profile)) {
        // `pathForProfile` has a path only for profiles that keep a hooks file of their own, so
        // the other profiles skip this step.
        const auto removed = ToolHooksFiles::removeOurEntries(profile);
        std::string entry = "STEP removed [" + profile + "] hooks from " + *file + " ok=" + boolText(removed.ok);
        if (!removed) {
            notDone.push_back(removed.error);
            entry += " (" + removed.error + ")";
        }
        _installLog(entry);
    }

    // Without the folder there is no key to clear, and the merge could not create one anyway.
    if (!platform::fs::exists(kConfigDir())) {
        _installLog("STEP no [" + profile + "] api_key to clear: " + kConfigDir() + " does not exist");
    } else if (const auto cleared = mergeConfig(configPath(), profile, "", connect.apiUrl, "", ""); cleared) {
        _installLog("STEP cleared [" + profile + "] api_key in config");
    } else {
        notDone.push_back(couldNotWrite(configPath(), cleared.error));
        _installLog("STEP could not clear [" + profile + "] api_key: " + notDone.back());
    }

    // Each label is booted out of the user's GUI domain: with uid 501,
    // "gui/501/dev.tervix.policy-daemon".
    const uid_t uid = environment.userId ? environment.userId() : platform::effectiveUserID();
    const std::string launchctl = child::programFor(child::kLaunchctl);
    for (const std::string_view label : kAgentLabels) {
        const std::string target = "gui/" + std::to_string(uid) + "/" + std::string(label);
        // Bootout results are only logged and never added to `notDone`, so an agent that was not
        // running does not make the uninstall incomplete.
        const child::ToolRun ran = run(environment, launchctl, {"bootout", target}, environment.launchctlBound, {});
        // One that hangs or cannot start counts as a non-zero exit; the reason goes beside it.
        std::string entry = "STEP bootout " + std::string(label) + " exit=" + std::to_string(ran.exitStatus);
        if (!ran.started)
            entry += " (launchctl could not be started: " + ran.launchError + ")";
        else if (ran.timedOut)
            entry += " (timed out after " + boundText(environment.launchctlBound) + ")";
        _installLog(entry);
    }
    // Without an `uninstalled` callback the steps have still all run, but nothing reports their
    // outcome.
    if (!sink.uninstalled) return;
    if (notDone.empty()) return sink.uninstalled(profile, std::string(kUninstalled), false);
    sink.uninstalled(profile, uninstallIncomplete(notDone), true);
}

// The reason is dropped here; callers that need it must call `bundledHookInstall` within this
// file.
bool runBundledHookInstall(std::string_view flag, const Environment& environment) {
    return bundledHookInstall(flag, environment).ok;
}

}  // namespace tervix::app::ToolInstallRuns
