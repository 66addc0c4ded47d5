// The runner's delivery side: the control-plane POSTs and their bookkeeping, the health beacon,
// the state files in the shared folder and the watchdog.
#include <algorithm>
#include <thread>

#include "FlowUploader/FlowUploaderRunner.h"
#include "FlowUploader/HardwareID.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Paths/Paths.h"
#include "Platform/PropertyList/PropertyList.h"
#include "Platform/Time/Iso8601.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"
#include "Platform/Url/Url.h"
#include "Shared/ActivityLog.h"
#include "Shared/ObserveTransport.h"

namespace tervix::flowuploader {
namespace {

namespace json = platform::json;
namespace paths = platform::paths;
using std::chrono::milliseconds;

constexpr std::string_view kCapturePolicyFile = "/private/tmp/dev.tervix.setup/capture-policy.json";
constexpr std::string_view kDeviceIdentityFile = "/private/tmp/dev.tervix.setup/device-identity.json";
// Read by the setup application's keeper (only whether it exists) and by this program.
constexpr mode_t kStateFileMode = 0644;
constexpr milliseconds kFlowsDeadline{60000};
constexpr milliseconds kBeaconDeadline{32000};
// Only the status (and for flows the length) of an answer is used; an answer longer than this
// ends the POST, so an endless one costs no memory.
constexpr size_t kAnswerBodyCap = 64 * 1024;
constexpr milliseconds kSecurityTimeout{10000};
constexpr milliseconds kWatchdogInterval{30000};

bool isSuccess(std::int64_t status) {
    return status >= 200 && status <= 299;
}

template <typename Duration>
std::int64_t wholeSeconds(Duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

std::optional<std::string> shortVersionOf(const std::string& plistPath, bool acceptEmpty) {
    const auto bytes = platform::fs::readFile(plistPath);
    if (!bytes) return std::nullopt;
    const auto list = platform::plist::parse(*bytes);
    if (!list) return std::nullopt;
    const auto* version = list->member("CFBundleShortVersionString");
    if (version == nullptr || version->string() == nullptr) return std::nullopt;
    if (version->string()->empty() && !acceptEmpty) return std::nullopt;
    return *version->string();
}

}  // namespace

std::optional<std::string> FlowUploaderRunner::endpoint(const Profile& profile, std::string_view path) const {
    return ObserveTransport::endpointUrl(profile.apiUrl, path);
}

std::string FlowUploaderRunner::stateFile(const std::string& systemPath) const {
    return paths::hostPath(systemPath);
}

json::Value FlowUploaderRunner::deviceObject() const {
    return DeviceInfo::current().json();
}

FlowUploaderRunner::Posted FlowUploaderRunner::post(const std::string& url, const Profile& profile,
                                                    const json::Value& body, milliseconds deadline) {
    return post(url, profile, json::dumpCompactPlain(body), deadline);
}

FlowUploaderRunner::Posted FlowUploaderRunner::post(const std::string& url, const Profile& profile, std::string body,
                                                    milliseconds deadline) {
    platform::HttpRequest request;
    request.method = platform::HttpMethod::Post;
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"X-Tvx-Key", profile.apiKey}};
    request.body = std::move(body);
    request.timeout = std::chrono::duration_cast<milliseconds>(httpTimeout);
    request.deadline = deadline;
    request.maxBodyBytes = kAnswerBodyCap;
    const auto started = clock_.now();
    Posted posted{transport_.send(request), 0};
    posted.elapsedMs =
        std::max<std::int64_t>(std::chrono::duration_cast<milliseconds>(clock_.now() - started).count(), 0);
    return posted;
}

bool FlowUploaderRunner::postBatch(const Profile& profile, const std::vector<json::Value>& events) {
    const auto url = endpoint(profile, ingestPath);
    if (!url) {
        logger_.error("Bad apiUrl in config: %{public}s", platform::url::loggable(profile.apiUrl));
        return false;
    }
    json::Value batch = {{"device", deviceObject()}, {"events", events}};
    const auto [response, elapsed] = post(*url, profile, batch, kFlowsDeadline);
    std::optional<std::string> error;
    int status = 0;
    if (response.completed()) {
        status = response.status;
    } else {
        error = response.error.empty() ? std::string(platform::kRequestTimedOutText) : response.error;
        logger_.error("ingest network error: %{public}s", *error);
    }
    const std::string summary = std::to_string(events.size()) + (events.size() == 1 ? " flow" : " flows");
    ActivityLog::record("POST", *url, status, elapsed, static_cast<std::int64_t>(response.body.size()), summary, error);
    {
        std::lock_guard lock(outcomeLock_);
        lastUploadStatus_ = status;
    }
    if (isSuccess(status)) lastUploadAt_ = wallClock_.now();
    noteDelivery(status);
    return isSuccess(status);
}

void FlowUploaderRunner::noteDelivery(int status) {
    std::int64_t endedStreak = 0;
    {
        std::lock_guard lock(outcomeLock_);
        if (isSuccess(status)) {
            endedStreak = consecutiveAuthFailures_;
            lastDeliverySuccess_ = clock_.now();
            consecutiveAuthFailures_ = 0;
        } else if (status == 401 || status == 403) {
            ++consecutiveAuthFailures_;
        }
    }
    if (endedStreak > 0) clearDegradedSentinel();
}

void FlowUploaderRunner::postHealthBeacon(const Profile& profile) {
    const auto url = endpoint(profile, healthPath);
    if (!url) return;

    json::Value health = json::Value::object();
    health["agent_version"] = agentVersion();
    health["enrolled"] = platform::fs::exists(stateFile(std::string(kDeviceIdentityFile)));
    health["creds_present"] = true;
    health["capture_active"] = captureActive();
    health["services"] = {{"network_monitor", true},
                          {"policy_daemon", agentInstalled("dev.tervix.policy-daemon")},
                          {"cowork_watcher", agentInstalled("dev.tervix.cowork-watcher")}};
    if (const auto ok = caBundleOK()) health["ca_bundle_ok"] = *ok;
    std::int64_t status = 0;
    std::int64_t streak = 0;
    platform::TimePoint lastSuccess;
    {
        std::lock_guard lock(outcomeLock_);
        status = lastUploadStatus_;
        streak = consecutiveAuthFailures_;
        lastSuccess = lastDeliverySuccess_;
    }
    if (status != 0) health["last_upload_status"] = status;
    if (lastUploadAt_) health["last_upload_at"] = platform::iso8601::withSeconds(*lastUploadAt_);
    if (status != 0) {
        health["last_delivery_age_s"] = wholeSeconds(clock_.now() - lastSuccess);
        health["consecutive_auth_failures"] = streak;
        if (platform::fs::exists(stateFile(degradedSentinelPath))) health["delivery_degraded"] = true;
    }
    if (const auto restarts = restartCount(); restarts > 0) {
        health["uploader_restarts"] = restarts;
        if (auto at = lastRestartAt()) health["last_restart_at"] = std::move(*at);
    }
    const json::Value beacon = {{"device", deviceObject()}, {"health", std::move(health)}};

    const auto [response, elapsed] = post(*url, profile, beacon, kBeaconDeadline);
    const int answered = response.completed() ? response.status : 0;
    noteDelivery(answered);
    ActivityLog::record("POST", *url, answered, elapsed, 0, "health beacon");
}

bool FlowUploaderRunner::captureActive() const {
    const auto file = platform::fs::readSharedFile(stateFile(std::string(kCapturePolicyFile)), logger_);
    if (!file.text) return false;
    const auto policy = json::parseObject(*file.text);
    if (!policy || json::getBool(*policy, "enabled") != true) return false;
    const auto hosts = json::getStringArray(*policy, "intercept_hosts");
    return hosts && !hosts->empty();
}

std::optional<bool> FlowUploaderRunner::caBundleOK() {
    namespace tools = platform::tools;
    const auto run = tools::runTool(tools::programFor(tools::kSecurity),
                                    {"find-certificate", "-a", "-c", "Tervix", "/Library/Keychains/System.keychain"},
                                    kSecurityTimeout);
    if (!run.started || run.timedOut || run.exitStatus != 0) return std::nullopt;
    if (run.output.find("Tervix") == std::string::npos) return std::nullopt;
    return true;
}

std::string FlowUploaderRunner::agentVersion() const {
    const std::string mainBundle = paths::join(platform::bundle::bundlePath(), "Contents/Info.plist");
    if (auto version = shortVersionOf(mainBundle, false)) return *version;
    if (!executablePath_.empty()) {
        std::string_view folder = paths::parentOf(paths::parentOf(executablePath_));
        if (auto version = shortVersionOf(paths::join(folder, "Info.plist"), true)) return *version;
    }
    return "";
}

bool FlowUploaderRunner::agentInstalled(std::string_view label) {
    const std::string agents = paths::join(paths::homeDirectory(), "Library/LaunchAgents");
    return platform::fs::exists(paths::join(agents, std::string(label) + ".plist"));
}

std::int64_t FlowUploaderRunner::restartCount() const {
    const auto file = platform::fs::readSharedFile(stateFile(restartCountPath), logger_);
    if (!file.text) return 0;
    const auto object = json::parseObject(*file.text);
    if (!object) return 0;
    const json::Value* count = json::member(*object, "count");
    if (count == nullptr || !count->is_number_integer()) return 0;
    return json::asInt(*count).value_or(0);
}

std::optional<std::string> FlowUploaderRunner::lastRestartAt() const {
    const auto file = platform::fs::readSharedFile(stateFile(restartCountPath), logger_);
    if (!file.text) return std::nullopt;
    const auto object = json::parseObject(*file.text);
    if (!object) return std::nullopt;
    return json::getString(*object, "last_restart_at");
}

void FlowUploaderRunner::bumpRestartCount() {
    const json::Value counter = {{"count", restartCount() + 1},
                                 {"last_restart_at", platform::iso8601::withSeconds(wallClock_.now())}};
    (void)platform::fs::writeSharedFile(stateFile(restartCountPath), json::dumpCompactPlain(counter), kStateFileMode,
                                        logger_);
}

void FlowUploaderRunner::writeDegradedSentinel(std::string_view reason, std::int64_t authStreak) {
    std::int64_t status = 0;
    {
        std::lock_guard lock(outcomeLock_);
        status = lastUploadStatus_;
    }
    const json::Value sentinel = {{"reason", std::string(reason)},
                                  {"since", platform::iso8601::withSeconds(wallClock_.now())},
                                  {"last_upload_status", status},
                                  {"consecutive_auth_failures", authStreak},
                                  {"hardware_uuid", HardwareID::ioPlatformUUID().value_or("")}};
    (void)platform::fs::writeSharedFile(stateFile(degradedSentinelPath), json::dumpCompactPlain(sentinel),
                                        kStateFileMode, logger_);
}

void FlowUploaderRunner::clearDegradedSentinel() {
    (void)platform::fs::removeFile(stateFile(degradedSentinelPath));
}

void FlowUploaderRunner::startWatchdog() {
    std::weak_ptr<FlowUploaderRunner> weak = weak_from_this();
    platform::Clock& clock = clock_;
    std::thread([weak, &clock] {
        for (;;) {
            clock.sleepFor(kWatchdogInterval);
            const auto runner = weak.lock();
            if (!runner) return;
            if (runner->watchdogCheck()) return;
        }
    }).detach();
}

bool FlowUploaderRunner::watchdogCheck() {
    platform::TimePoint progress;
    {
        std::lock_guard lock(progressLock_);
        progress = lastProgress_;
    }
    const auto stall = clock_.now() - progress;
    if (stall > watchdogStall) {
        logger_.error("main loop stalled %{public}lds — self-restarting for launchd respawn", wholeSeconds(stall));
        writeDegradedSentinel("loop_stall", 0);
        bumpRestartCount();
        exitProcess_(1);
        return true;
    }
    std::chrono::system_clock::duration age{};
    std::int64_t streak = 0;
    std::int64_t status = 0;
    {
        std::lock_guard lock(outcomeLock_);
        age = clock_.now() - lastDeliverySuccess_;
        streak = consecutiveAuthFailures_;
        status = lastUploadStatus_;
    }
    std::string_view reason;
    if (streak >= authFailThreshold) {
        reason = "auth_failure";
    } else if (status != 0 && age > deliveryStall) {
        reason = "delivery_stall";
    }
    if (reason.empty()) return false;
    logger_.error(
        "delivery watchdog: %{public}s (no success for %{public}lds, auth-streak %{public}ld) — flagging keeper + "
        "self-restarting",
        reason, wholeSeconds(age), streak);
    writeDegradedSentinel(reason, streak);
    bumpRestartCount();
    exitProcess_(1);
    return true;
}

}  // namespace tervix::flowuploader
