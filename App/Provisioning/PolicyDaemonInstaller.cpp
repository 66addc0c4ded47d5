/*
 * Installs each background agent through a fixed run of steps: skip when the helper is not bundled
 * or its template is missing, boot out the older label, render the list from its template, write
 * it only when it differs, compare the helper's modification time with a saved stamp, then
 * bootstrap until launchd reports the agent loaded. A rewritten list or a changed helper time each
 * boots the agent out, so the following bootstrap starts the new version. Every launchctl call is
 * bounded at 30 s and its failures are only logged, so nothing here throws or returns an error.
 * Sleeps between attempts go through a clock that ScopedClock can swap.
 */
#include "App/Provisioning/PolicyDaemonInstaller.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "Platform/Bundle/Bundle.h"
#include "Platform/FileSystem/FileStamp.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Process/CurrentProcess.h"
#include "Platform/Text/Utf8.h"
#include "Platform/Text/XmlText.h"
#include "Platform/Time/Clock.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"
#include "Shared/HooksProfile.h"

namespace tervix::app::PolicyDaemonInstaller {
namespace {

namespace fs = platform::fs;
namespace paths = platform::paths;
namespace tools = platform::tools;

// A boot-out waits for the agent's grace period; nothing of launchctl may hold the caller longer.
constexpr std::chrono::seconds kLaunchctlTimeout{30};
constexpr int kBootstrapAttempts = 3;
// bootstrap treats this exit status as the agent already being loaded and logs it at debug level
// rather than as an error.
constexpr int kAlreadyLoaded = 17;

// Atomic so a test's ScopedClock can swap it while another thread sleeps; null means the system
// clock.
std::atomic<platform::Clock*> clockOverride{nullptr};

const platform::Logger& log() {
    static const platform::Logger logger("dev.tervix.setup", "daemon-installer");
    return logger;
}

platform::Clock& clock() {
    platform::Clock* chosen = clockOverride.load();
    return chosen != nullptr ? *chosen : platform::systemClock();
}

std::string domainTarget() {
    // An effective user ID of 501 gives "gui/501", and serviceTarget then appends "/<label>".
    return "gui/" + std::to_string(platform::effectiveUserID());
}
std::string serviceTarget(const std::string& label) {
    return domainTarget() + "/" + label;
}

tools::ToolRun launchctl(const std::vector<std::string>& arguments, bool captureErrors) {
    tools::ToolOptions options;
    options.captureErrors = captureErrors;
    // isLoaded passes false because it reads only the exit status; bootout and bootstrap capture
    // error output.
    return tools::runTool(tools::programFor(tools::kLaunchctl), arguments, kLaunchctlTimeout, options);
}

// A launchctl that hangs is killed at the bound and counts as one that could not be started.
std::string failureOf(const tools::ToolRun& run) {
    // Only called after a run that did not start or timed out, so any run that did not time out is
    // one that never started.
    return run.timedOut ? "timed out after " + std::to_string(kLaunchctlTimeout.count()) + " s"
                        : "the tool could not be started";
}

// One pass over the template: a value that itself holds a placeholder (a bundle path with
// "${HOME}" in it) is written as it stands, never expanded again.
std::string substituted(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    // At each position the values are tried in list order and the first prefix match is written
    // out; otherwise one byte is copied. "${BUNDLE_PATH}/x" with bundle "/b" gives "/b/x".
    while (at < text.size()) {
        const auto match = std::find_if(values.begin(), values.end(),
                                        [&](const auto& value) { return text.substr(at).starts_with(value.first); });
        if (match == values.end()) {
            out += text[at++];
            continue;
        }
        out += match->second;
        at += match->first.size();
    }
    return out;
}

std::string withoutTrailingSlash(std::string path) {
    // A lone "/" is kept so the root stays a path; "/Users/a//" becomes "/Users/a".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string stampPath(const std::string& label) {
    return paths::join(paths::homeDirectory(), ".tervix/.daemon-stamps/" + label + ".mtime");
}

// Step 5: the list on disk matches the rendered one; false when it could not be written.
bool writeAgentList(const std::string& label, const std::string& rendered) {
    const std::string path = agentPlistURL(label);
    if (!fs::makeDirectories(std::string(paths::parentOf(path)))) {
        log().error("Failed to write %{public}s: %{public}s", path, std::strerror(errno));
        return false;
    }
    // An unreadable file compares as empty and is rewritten; an identical file returns true
    // without a bootout, leaving a running agent untouched.
    if (fs::readFile(path).value_or("") == rendered) return true;
    if (!fs::replaceFile(path, rendered, 0644)) {
        log().error("Failed to write %{public}s: %{public}s", path, std::strerror(errno));
        return false;
    }
    log().notice("Wrote LaunchAgent at %{public}s", path);
    // Booting out after a rewrite makes the later bootstrap load the new list; a failed bootout is
    // only logged.
    bootout(label);
    return true;
}

// Step 6: a program replaced since the last run restarts its agent.
void checkProgramStamp(const DaemonSpec& spec, const std::string& program) {
    const auto stamp = fs::fileStamp(program);
    if (!stamp) return;
    // Whole seconds only: 12'345'678'900 ns gives "12", so a change within the same second goes
    // unnoticed.
    const std::string fresh = std::to_string(stamp->mtimeNanoseconds / 1'000'000'000);
    const std::string path = stampPath(spec.label);
    const std::string old = fs::readFile(path).value_or("");
    if (old == fresh) return;
    (void)fs::makeDirectories(std::string(paths::parentOf(path)));
    (void)fs::replaceFile(path, fresh, 0644);
    // With no earlier stamp the new one is only recorded and the agent is not booted out.
    if (old.empty()) return;
    log().notice("%{public}s mtime changed (%s → %s) — forcing bootout", spec.helperName, old, fresh);
    bootout(spec.label);
}

// Step 7: bootstrap until launchd reports the agent loaded, three attempts at most.
void bootstrapUntilLoaded(const std::string& plistPath, const std::string& label) {
    // Attempts 1 and 2 sleep one second before retrying; attempt 3 logs and returns, so at most
    // three bootstraps and two sleeps.
    for (int attempt = 1;; ++attempt) {
        bootstrap(plistPath, label);
        if (isLoaded(label)) return;
        if (attempt == kBootstrapAttempts) {
            log().error("%{public}s still not loaded after 3 bootstrap attempts", label);
            return;
        }
        log().error("%{public}s not loaded after bootstrap (attempt %ld) — retrying", label, attempt);
        clock().sleepFor(std::chrono::milliseconds(1000));
    }
}

}  // namespace

const DaemonSpec& policyDaemonSpec() {
    // Fields in order: label, helper name in Helpers, template in Resources, and the older label
    // booted out before install.
    static const DaemonSpec spec{"dev.tervix.policy-daemon", "TervixPolicyDaemon", "policy-daemon.plist.template",
                                 "dev.tervix.network-monitor.poller"};
    return spec;
}

const DaemonSpec& flowUploaderSpec() {
    static const DaemonSpec spec{"dev.tervix.flow-uploader", "TervixFlowUploader", "flow-uploader.plist.template",
                                 "dev.tervix.network-monitor.uploader"};
    return spec;
}

const DaemonSpec& coworkWatcherSpec() {
    static const DaemonSpec spec{"dev.tervix.cowork-watcher", "TervixCoworkWatcher", "cowork-watcher.plist.template",
                                 "dev.tervix.cowork.watcher"};
    return spec;
}

void installAndStart() {
    installDaemon(policyDaemonSpec());
    installDaemon(flowUploaderSpec());
    // Only a profile that loads and says disabled skips the watcher; when no profile loads it is
    // installed. The first two agents are installed either way.
    if (const auto cowork = HooksProfile::load("cowork"); cowork && !cowork->enabled) {
        log().notice("cowork disabled by hooks profile — skipping cowork-watcher install");
        return;
    }
    installDaemon(coworkWatcherSpec());
}

void installDaemon(const DaemonSpec& spec) {
    const std::string program = paths::join(platform::bundle::helpersDirectory(), spec.helperName);
    if (!fs::exists(program)) {
        log().notice("%{public}s not bundled — skipping", spec.helperName);
        return;
    }
    const auto resources = platform::bundle::resourcesDirectory();
    if (!resources) {
        log().error("No resourcePath on bundle — can't render daemon templates");
        return;
    }
    const std::string templatePath = paths::join(*resources, spec.templateName);
    if (!fs::exists(templatePath)) {
        log().error("Template %{public}s missing — daemon won't auto-start", spec.templateName);
        return;
    }
    // Done before the new list is written; it does nothing when the older label has no list file.
    bootoutLegacy(spec.legacyLabel);
    const auto rendered = renderPlist(templatePath, program);
    if (!rendered) {
        log().error("Failed to render %{public}s", spec.templateName);
        return;
    }
    if (!writeAgentList(spec.label, *rendered)) return;
    checkProgramStamp(spec, program);
    // Runs even when nothing changed, so an agent that was unloaded is loaded again.
    bootstrapUntilLoaded(agentPlistURL(spec.label), spec.label);
}

std::string agentPlistURL(std::string_view label) {
    return paths::join(paths::homeDirectory(), "Library/LaunchAgents/" + std::string(label) + ".plist");
}

std::optional<std::string> renderPlist(const std::string& templatePath, const std::string& helperBinaryPath) {
    auto text = fs::readFile(templatePath);
    if (!text || !platform::text::isValidUtf8(*text)) return std::nullopt;
    std::string bundle = helperBinaryPath;
    // Three parents up from <bundle>/Contents/Helpers/<helper> is the bundle itself.
    for (int i = 0; i < 3; ++i)
        bundle = std::string(paths::parentOf(bundle));
    // Both values are XML-escaped because they land inside the list's XML text.
    return substituted(*text, {{"${BUNDLE_PATH}", platform::text::xmlEscaped(bundle)},
                               {"${HOME}", platform::text::xmlEscaped(withoutTrailingSlash(paths::homeDirectory()))}});
}

void bootout(const std::string& label) {
    const auto run = launchctl({"bootout", serviceTarget(label)}, true);
    if (!run.started || run.timedOut) {
        log().error("launchctl bootout failed: %{public}s", failureOf(run));
        return;
    }
    log().debug("launchctl bootout %{public}s exited %d", label, run.exitStatus);
}

void bootoutLegacy(const std::string& label) {
    if (!fs::exists(agentPlistURL(label))) return;
    bootout(label);
    log().notice("Booted out legacy %{public}s — keeping plist file for rollback", label);
}

void bootstrap(const std::string& plistPath, const std::string& label) {
    const auto run = launchctl({"bootstrap", domainTarget(), plistPath}, true);
    if (!run.started || run.timedOut) {
        log().error("launchctl bootstrap failed: %{public}s", failureOf(run));
        return;
    }
    if (run.exitStatus == 0) {
        log().notice("launchctl bootstrap → %{public}s loaded", label);
    } else if (run.exitStatus == kAlreadyLoaded) {
        log().debug("launchctl bootstrap: %{public}s already loaded (idempotent)", label);
    } else {
        // Error output that is not valid UTF-8 is logged as empty.
        const std::string errors = platform::text::isValidUtf8(run.errors) ? run.errors : "";
        log().error("launchctl bootstrap %{public}s exited %{public}d: %{public}s", label, run.exitStatus, errors);
    }
}

bool isLoaded(const std::string& label) {
    const auto run = launchctl({"print", serviceTarget(label)}, false);
    // Only exit status 0 counts as loaded; a start failure or timeout reads as not loaded and so
    // leads to another bootstrap attempt.
    return run.started && !run.timedOut && run.exitStatus == 0;
}

// exchange hands back the earlier override, so nested scopes restore in reverse order.
ScopedClock::ScopedClock(platform::Clock& clock) : previous_(clockOverride.exchange(&clock)) {}
ScopedClock::~ScopedClock() {
    clockOverride.store(previous_);
}

}  // namespace tervix::app::PolicyDaemonInstaller
