/*
 * Runs the policy daemon's long-poll loop against the control plane. Each pass resolves a profile
 * and sends a GET to the guard-config path, with the stored tag as If-None-Match. On a 200 it
 * writes the body to policy.json, then its tag, then fetches the guard/effective document.
 * Whatever the answer, the shared capture policy is then derived again from policy.json on disk,
 * and the next poll waits out minimumPollSpacing. Every request goes through send, which turns
 * failed transfers into status 0 and records an activity entry; the hardware UUID is cached in
 * file-scope state under a mutex.
 */
#include "PolicyDaemon/PolicyRunner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Text/Trim.h"
#include "Platform/Text/Utf8.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"
#include "Platform/Url/Url.h"
#include "Shared/ActivityLog.h"

namespace tervix::policydaemon {
namespace {

namespace json = platform::json;
namespace paths = platform::paths;
using platform::Url;
using Profile = TervixConfig::Profile;

// Appended to the profile's base URL by endpoint.
constexpr std::string_view kPollPath = "/api/tervix/v1/connect/guard-config/";
constexpr std::string_view kEffectivePath = "/api/tervix/v1/guard/effective/";
// Read by the hook, the setup application and the browser bridge of the same user.
constexpr mode_t kPolicyFileMode = 0644;

// A process-wide cache behind hardwareUUID, shared by every PolicyRunner; the mutex guards both
// the read and the tool run.
std::mutex hardwareUUIDMutex;
std::optional<std::string> cachedHardwareUUID;

// Returns ~/.tervix/<name>, taken from the home folder at the time of the call.
std::string userFile(std::string_view name) {
    return paths::join(paths::join(paths::homeDirectory(), ".tervix"), name);
}

// The profile's URL without leading or trailing slashes, followed by `path`.
std::optional<Url> endpoint(const Profile& profile, std::string_view path) {
    std::string_view base = profile.apiUrl;
    while (!base.empty() && base.front() == '/')
        base.remove_prefix(1);
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    return Url::parse(std::string(base) + std::string(path));
}

std::string slugOf(const Profile& profile) {
    // An absent slug becomes empty, which callers take as no agent_slug query item.
    return profile.agentSlug.value_or("");
}

std::string errorText() {
    // Reads errno at the time of the call; callers zero it first, so a failure that sets none
    // reads "unknown error".
    return errno != 0 ? std::strerror(errno) : "unknown error";
}

// The defaults (off, no hosts, ECH not suppressed) stand in for keys the capture object lacks.
struct CaptureSettings {
    bool enabled = false;
    std::vector<std::string> hosts;
    bool suppressECH = false;
};

// The capture object of the guard cascade: `guard_config` when it is an object, else `config`.
std::optional<CaptureSettings> captureFromPolicy(const json::Value& policy) {
    const json::Value* source = json::getObject(policy, "guard_config");
    // guard_config wins when it is an object. Without either object, or without a capture object,
    // nothing is derived and the shared file is left as it is.
    if (source == nullptr) source = json::getObject(policy, "config");
    if (source == nullptr) return std::nullopt;
    const json::Value* capture = json::getObject(*source, "capture");
    if (capture == nullptr) return std::nullopt;
    CaptureSettings settings;
    settings.enabled = json::getBool(*capture, "enabled").value_or(false);
    settings.hosts = json::getStringArray(*capture, "hosts").value_or(std::vector<std::string>{});
    settings.suppressECH = json::getBool(*capture, "suppress_ech").value_or(false);
    return settings;
}

bool fileMatches(const std::optional<std::string>& text, const CaptureSettings& wanted) {
    if (!text) return false;
    const auto current = json::parseObject(*text);
    if (!current) return false;
    // An absent "enabled" is an empty optional, unequal to either bool, so such a file is
    // rewritten.
    if (json::getBool(*current, "enabled") != wanted.enabled) return false;
    // Hosts compare in order, and an absent intercept_hosts never equals even an empty wanted
    // list.
    if (json::getStringArray(*current, "intercept_hosts") != wanted.hosts) return false;
    // An absent suppress_ech counts as false here.
    return json::getBool(*current, "suppress_ech").value_or(false) == wanted.suppressECH;
}

// Takes the first line naming IOPlatformUUID that has "=", then strips whitespace and quotes:
// `"IOPlatformUUID" = "X"` gives X. No such line gives an empty string.
std::string parseHardwareUUID(std::string_view output) {
    namespace tx = platform::text;
    while (!output.empty()) {
        const size_t end = output.find_first_of("\r\n");
        const std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        return std::string(tx::trimmed(tx::trimmed(line.substr(equals + 1), tx::kWhitespaceAndLineBreaks), "\""));
    }
    return "";
}

}  // namespace

// The three paths are fixed from the home folder at construction.
PolicyRunner::PolicyRunner(platform::HttpTransport& transport, platform::Clock& clock)
    : transport_(transport),
      clock_(clock),
      policyPath_(userFile("policy.json")),
      etagPath_(userFile("policy-etag.json")),
      effectivePath_(userFile("guard-effective.json")) {}

void PolicyRunner::run() {
    logger_.notice("Resolving credentials from ~/.tervix/config…");
    // Never returns; each pass paces itself by its own sleeps.
    for (;;)
        runPass();
}

void PolicyRunner::runPass() {
    auto profile = TervixConfig::managedProfile();
    // The managed enrolment file wins; otherwise profile sections are tried in this order.
    if (!profile) profile = TervixConfig::loadFirstProfile({"claude-code", "claude-cowork", "connect", "default"});
    if (!profile) {
        logger_.notice("No usable profile — sleeping 30s and retrying");
        clock_.sleepFor(noProfilePause);
        return;
    }
    // Logs on the first pass too, since lastProfileName_ starts empty, and after that only when
    // the profile's name changes.
    if (profile->name != lastProfileName_) {
        logger_.notice("Using profile [%{public}s] api=%{public}s", profile->name,
                       platform::url::loggable(profile->apiUrl));
        lastProfileName_ = profile->name;
    }
    pollOnce(*profile);
}

platform::HttpResponse PolicyRunner::send(platform::HttpRequest request) {
    const auto started = clock_.now();
    platform::HttpResponse response = transport_.send(request);
    // Clamped to zero below when the clock is set back mid-request.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started).count();
    std::optional<std::string_view> error;
    if (!response.completed()) {
        // A transfer ended by its overall limit has no text of its own.
        if (response.error.empty()) response.error = platform::kRequestTimedOutText;
        // Status 0 and no body make every caller's status check treat a failed transfer as an
        // unexpected answer.
        response.status = 0;
        response.body.clear();
        error = response.error;
    }
    // Every request is recorded as a GET with its full URL, query items included.
    ActivityLog::record("GET", request.url, response.status, std::max<std::int64_t>(elapsed, 0),
                        static_cast<std::int64_t>(response.body.size()), "", error);
    return response;
}

void PolicyRunner::pollOnce(const Profile& profile) {
    const auto etag = loadEtag();
    auto url = endpoint(profile, kPollPath);
    // A bad URL pauses for pollInterval and returns without calling keepPollsApart.
    if (!url) {
        logger_.error("Bad apiUrl in config: %{public}s", platform::url::loggable(profile.apiUrl));
        clock_.sleepFor(pollInterval);
        return;
    }
    *url = url->appendingQueryItem("wait", std::to_string(waitSeconds));
    if (const std::string slug = slugOf(profile); !slug.empty()) *url = url->appendingQueryItem("agent_slug", slug);

    platform::HttpRequest request;
    request.url = url->text();
    request.headers = {{"X-Tvx-Key", profile.apiKey}, {"Accept", "application/json"}};
    // The stored tag is sent inside double quotes.
    if (etag) request.headers.emplace_back("If-None-Match", "\"" + *etag + "\"");
    request.timeout = pollIdleTimeout;
    request.deadline = requestDeadline;
    request.maxBodyBytes = maxBodyBytes;
    // Taken before sending, so the spacing counts the whole poll.
    const auto started = clock_.now();
    const platform::HttpResponse response = send(std::move(request));
    if (!response.completed()) logger_.error("Poll error: %{public}s", response.error);

    // A failed transfer arrives as status 0 and takes the last branch, pausing for pollInterval
    // like any unexpected status.
    if (response.status == 304) {
        logger_.debug("policy unchanged (etag=%{public}s)", etag.value_or("-"));
    } else if (response.status == 200) {
        handleUpdated(response.body, profile);
    } else if (response.status == 401 || response.status == 403) {
        logger_.error("Auth rejected: HTTP %ld. Re-sign in via the Mac app's Setup tab.", response.status);
        clock_.sleepFor(pollInterval);
    } else {
        logger_.error("Unexpected HTTP %{public}ld", response.status);
        clock_.sleepFor(pollInterval);
    }
    // Runs after every answer, failures included, so it works from whatever policy.json holds.
    applyCaptureFromLocalPolicy();
    // After the derivation, so that a new policy's capture settings apply at once.
    keepPollsApart(started);
}

void PolicyRunner::keepPollsApart(platform::TimePoint started) {
    // The clock is wall time: one set back mid-poll counts as no time passed, never as a long wait.
    const auto elapsed = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started),
                                  std::chrono::milliseconds::zero());
    // For example, a 304 after 1200 ms sleeps the remaining 1800 ms, while a poll held past 3000
    // ms does not sleep.
    if (elapsed < minimumPollSpacing) clock_.sleepFor(minimumPollSpacing - elapsed);
}

// An unreadable or non-object file, or a non-string "etag", counts as no tag.
std::optional<std::string> PolicyRunner::loadEtag() const {
    const auto text = platform::fs::readFile(etagPath_);
    if (!text) return std::nullopt;
    const auto stored = json::parseObject(*text);
    if (!stored) return std::nullopt;
    // A tag that would break its header line counts as none, so the poll still goes out.
    auto etag = json::getString(*stored, "etag");
    if (etag && !platform::isSafeHeaderValue(*etag)) return std::nullopt;
    return etag;
}

void PolicyRunner::handleUpdated(std::string_view body, const Profile& profile) {
    if (body.empty()) {
        logger_.error("200 with no body — skipping write");
        return;
    }
    // Only a JSON object is stored; anything else leaves policy.json and its tag as they were.
    const auto policy = json::parseObject(body);
    if (!policy) {
        logger_.error("Couldn't parse policy JSON — skipping write");
        return;
    }
    // Without the policy on disk its tag must not be kept either: the next poll would send it and
    // be told nothing changed, and the policy would never be stored.
    if (!atomicWrite(body, policyPath_)) return;
    // A tag holding CR, LF or NUL would become a header line of its own in every later poll: it
    // is dropped here, as if the answer had none.
    if (const auto etag = json::getString(*policy, "etag"); etag && !etag->empty()) {
        // The tag is read from the policy body itself, and an empty one writes nothing. A failed
        // tag write still counts as an update, since the policy is already stored.
        if (platform::isSafeHeaderValue(*etag))
            (void)atomicWrite(json::dumpCompact(json::Value{{"etag", *etag}}), etagPath_);
        else
            logger_.error("policy etag holds CR, LF or NUL — not stored");
    }
    logger_.notice("policy updated (%{public}ld bytes)", body.size());
    // The effective document is fetched only after a stored change, never after a 304.
    fetchEffective(profile);
}

void PolicyRunner::fetchEffective(const Profile& profile) {
    auto url = endpoint(profile, kEffectivePath);
    // An unparsable endpoint skips the fetch without logging.
    if (!url) return;
    if (const std::string slug = slugOf(profile); !slug.empty()) *url = url->appendingQueryItem("agent_slug", slug);
    // hardware_uuid is left off while the registry tool gives nothing.
    if (const std::string uuid = hardwareUUID(); !uuid.empty()) *url = url->appendingQueryItem("hardware_uuid", uuid);

    platform::HttpRequest request;
    request.url = url->text();
    request.headers = {{"X-Tvx-Key", profile.apiKey}};
    request.timeout = effectiveTimeout;
    request.deadline = requestDeadline;
    request.maxBodyBytes = maxBodyBytes;
    const platform::HttpResponse response = send(std::move(request));

    // Only a 200 whose body parses as an object replaces guard-effective.json; any other answer
    // keeps the old file.
    if (response.status == 200 && json::parseObject(response.body)) {
        if (atomicWrite(response.body, effectivePath_))
            logger_.notice("effective config updated (%{public}ld bytes)", response.body.size());
    } else if (response.status == 404) {
        logger_.debug("guard/effective endpoint not present yet (older controlplane)");
    } else {
        logger_.debug("guard/effective HTTP %{public}ld", response.status);
    }
}

void PolicyRunner::applyCaptureFromLocalPolicy() {
    const auto text = platform::fs::readFile(policyPath_);
    if (!text) return;
    const auto policy = json::parseObject(*text);
    if (!policy) return;
    const auto wanted = captureFromPolicy(*policy);
    if (!wanted) return;

    // The shared state folder is open to every user: read and write only trusted files there.
    const std::string path = paths::hostPath(kCapturePolicyFile);
    // Skipping an equal file means the shared file is rewritten only when the derived settings
    // change.
    if (fileMatches(platform::fs::readSharedFile(path, logger_).text, *wanted)) return;

    const std::string data = json::dumpCompact(json::Value{
        {"enabled", wanted->enabled}, {"intercept_hosts", wanted->hosts}, {"suppress_ech", wanted->suppressECH}});
    // The write below goes through this folder's descriptor, by file name only.
    const platform::UniqueFd folder = platform::fs::openSharedDirectory(std::string(paths::parentOf(path)), logger_);
    if (!folder) {
        logger_.error("capture-policy write failed: %{public}s", "the shared state folder is missing or not trusted");
        return;
    }
    // Cleared so that errorText reports only what this write sets.
    errno = 0;
    if (!platform::fs::replaceFileAt(folder.get(), std::string(paths::fileName(path)), data, 0644)) {
        logger_.error("capture-policy write failed: %{public}s", errorText());
        return;
    }
    logger_.notice(
        "capture-policy applied from guard cascade: enabled=%{bool,public}d hosts=%{public}ld "
        "suppress_ech=%{bool,public}d",
        wanted->enabled, wanted->hosts.size(), wanted->suppressECH);
}

bool PolicyRunner::atomicWrite(std::string_view data, const std::string& path) {
    // Replaced by rename over the old file, never removed first: readers always find one.
    errno = 0;
    // Creates missing parent folders first; the file is written with kPolicyFileMode.
    if (!platform::fs::makeDirectories(std::string(paths::parentOf(path))) ||
        !platform::fs::replaceFile(path, data, kPolicyFileMode)) {
        logger_.error("atomic write to %{public}s failed: %{public}s", path, errorText());
        return false;
    }
    return true;
}

std::string PolicyRunner::hardwareUUID() {
    std::lock_guard lock(hardwareUUIDMutex);
    // The lock is held across the tool run, so concurrent callers wait up to ioregTimeout.
    if (cachedHardwareUUID) return *cachedHardwareUUID;
    // Bounded: a hung tool must not stop the loop; a time-out is an empty answer, tried again.
    const auto run = platform::tools::runTool(platform::tools::programFor(platform::tools::kIoreg),
                                              {"-rd1", "-c", "IOPlatformExpertDevice"}, ioregTimeout);
    // A tool that did not start, timed out or wrote non-UTF-8 output gives an empty answer.
    if (!run.started || run.timedOut || !platform::text::isValidUtf8(run.output)) return "";
    std::string uuid = parseHardwareUUID(run.output);
    // Only a non-empty UUID is cached; an empty one lets the next call run the tool again.
    if (!uuid.empty()) cachedHardwareUUID = uuid;
    return uuid;
}

void PolicyRunner::resetHardwareUUIDForTesting() {
    std::lock_guard lock(hardwareUUIDMutex);
    // Taken under the same lock, so a reset cannot interleave with a running lookup.
    cachedHardwareUUID.reset();
}

}  // namespace tervix::policydaemon
