#include "FlowUploader/FlowUploaderRunner.h"

#include <algorithm>
#include <cstdlib>

#include "FlowUploader/SteadyClock.h"
#include "FlowUploader/TervixConfig.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Log/ShowStart.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Text/Characters.h"
#include "Platform/Text/Utf8.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"
#include "Platform/Url/Url.h"

namespace tervix::flowuploader {
namespace {

namespace json = platform::json;
using platform::TimePoint;
using std::chrono::milliseconds;

// The order of the record's keys in its de-duplication key.
constexpr std::string_view kKeyOrder[] = {"occurred_at",      "process_name",     "process_path", "sni_hostname",
                                          "destination_host", "destination_port", "protocol",     "ai_service",
                                          "matched_domain",   "user_email"};
constexpr char kKeySeparator = '\x1f';
// What the log tool's exit status is taken to be when it was ended at the time limit.
constexpr int kTerminatedStatus = 15;
SteadyClock& processSteadyClock() {
    static SteadyClock clock;
    return clock;
}

milliseconds toMilliseconds(FlowUploaderRunner::Seconds seconds) {
    return std::chrono::duration_cast<milliseconds>(seconds);
}

// The second a log time stamp lies in, when it can be read.
std::optional<TimePoint> recordSecond(std::string_view occurredAt) {
    const auto next = LogParser::cursorTime(LogParser::normalizeCursorTimestamp(occurredAt));
    if (!next) return std::nullopt;
    return *next - std::chrono::seconds(1);
}

}  // namespace

FlowUploaderRunner::FlowUploaderRunner() : FlowUploaderRunner(Environment{}) {}

FlowUploaderRunner::FlowUploaderRunner(Environment environment)
    : cursorPath(platform::paths::join(platform::paths::join(platform::paths::homeDirectory(), ".tervix"),
                                       "network-monitor-cursor.json")),
      transport_(environment.transport != nullptr ? *environment.transport : platform::defaultHttpTransport()),
      clock_(environment.clock != nullptr ? *environment.clock : processSteadyClock()),
      wallClock_(environment.wallClock != nullptr ? *environment.wallClock : platform::systemClock()),
      exitProcess_(environment.exitProcess ? std::move(environment.exitProcess)
                                           : [](int status) { std::_Exit(status); }),
      executablePath_(std::move(environment.executablePath)),
      lastFlush_(clock_.now()),
      lastDeliverySuccess_(lastFlush_),
      lastProgress_(lastFlush_) {}

void FlowUploaderRunner::run() {
    start();
    for (;;)
        runPass();
}

void FlowUploaderRunner::start(bool withWatchdog) {
    logger_.notice("Resolving credentials (managed enroll-config wins over ~/.tervix/config)…");
    auto stored = loadCursor();
    cursor_ = stored ? std::move(*stored) : nowFormatted();
    logger_.notice("Starting cursor: %{public}s", cursor_);
    if (const auto restarts = restartCount(); restarts > 0)
        logger_.notice("prior self-restarts: %{public}ld", restarts);
    if (withWatchdog) startWatchdog();
}

void FlowUploaderRunner::stampProgress() {
    std::lock_guard lock(progressLock_);
    lastProgress_ = clock_.now();
}

void FlowUploaderRunner::runPass() {
    stampProgress();
    auto profile = TervixConfig::managedProfile();
    if (!profile) profile = TervixConfig::loadFirstProfile({"claude-code", "claude-cowork", "connect", "default"});
    if (!profile) {
        logger_.notice("No usable profile — sleeping 30s and retrying");
        clock_.sleepFor(toMilliseconds(flushInterval));
        return;
    }
    if (profile->name != previousProfileName_) {
        logger_.notice("Using profile [%{public}s] api=%{public}s", profile->name,
                       platform::url::loggable(profile->apiUrl));
        previousProfileName_ = profile->name;
    }

    const TimePoint readAt = clock_.now();
    const TimePoint wallAt = wallClock_.now();
    readSecond_ = std::chrono::floor<std::chrono::seconds>(wallAt);
    followClockBack(wallAt, readAt);
    previousReadAt_ = readAt;
    const ReadResult read = readLog(cursor_);
    if (read.startRefused) discardRefusedCursor();
    ingest(read.entries);
    shed();

    const TimePoint now = clock_.now();
    const auto age = now - lastFlush_;
    if (pending_.size() >= batchSize || (!pending_.empty() && age >= flushInterval)) {
        flush(*profile, now);
    } else if (pending_.empty() && age > flushInterval && read.usable) {
        // To the second the read started in, not the present: lines logged during the read
        // stay ahead of the cursor.
        moveCursor({});
        lastFlush_ = now;
    }

    drainCaptureSpool(*profile);
    if (!lastHealthBeacon_ || clock_.now() - *lastHealthBeacon_ >= healthInterval) {
        postHealthBeacon(*profile);
        lastHealthBeacon_ = clock_.now();
    }
    clock_.sleepFor(toMilliseconds(pollInterval));
}

void FlowUploaderRunner::ingest(const std::vector<LogParser::LogEntry>& entries) {
    for (const auto& entry : entries) {
        const auto flow = LogParser::parseAIFlow(entry.eventMessage);
        if (!flow) continue;
        json::Value record = encodeEvent(*flow, entry.timestamp);
        std::string key = recordKey(record);
        auto second = recordSecond(entry.timestamp);
        if (pendingKeys_.contains(key) || passedKeys_.contains(key)) continue;
        pendingKeys_.insert(key);
        pending_.push_back({std::move(record), std::move(key), second});
    }
}

void FlowUploaderRunner::shed() {
    if (pending_.size() <= maxPending) return;
    const std::size_t n = pending_.size() - maxPending;
    std::vector<Queued> dropped;
    dropped.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        pendingKeys_.erase(pending_.front().key);
        dropped.push_back(std::move(pending_.front()));
        pending_.pop_front();
    }
    moveCursor(dropped);
    logger_.error("queue overflow — shed %{public}ld oldest events past ceiling %{public}ld", n, maxPending);
}

void FlowUploaderRunner::flush(const Profile& profile, TimePoint now) {
    const std::size_t count = std::min(pending_.size(), batchSize);
    std::vector<json::Value> batch;
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        batch.push_back(pending_[i].record);
    if (!postBatch(profile, batch)) {
        logger_.error("post failed; retrying next cycle (%{public}ld events queued)", pending_.size());
        return;
    }
    std::vector<Queued> delivered;
    delivered.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        pendingKeys_.erase(pending_.front().key);
        delivered.push_back(std::move(pending_.front()));
        pending_.pop_front();
    }
    lastFlush_ = now;
    moveCursor(delivered);
    logger_.notice("flushed %{public}ld events; %{public}ld still queued; cursor → %{public}s", count, pending_.size(),
                   cursor_);
}

// A read second before the cursor means the clock was stepped back: lines logged since the step
// are stamped before the cursor and would never be read. The step came after the previous read
// started, so those lines are stamped no earlier than the wall time the steady clock puts at
// that read: the cursor goes back there (a second more for rounding), not further, so only the
// records of those few seconds are read again and their keys, the newest kept, stop them going
// out twice. A run that has made no read yet cannot tell, and goes back an hour.
void FlowUploaderRunner::followClockBack(TimePoint wallAt, TimePoint readAt) {
    const auto current = LogParser::cursorTime(cursor_);
    if (!current || *readSecond_ >= *current) return;
    TimePoint back = *current - PassedKeys::kKept;
    if (previousReadAt_ && readAt >= *previousReadAt_)
        back = std::chrono::floor<std::chrono::seconds>(wallAt - (readAt - *previousReadAt_)) - std::chrono::seconds(1);
    cursor_ = LogParser::formatCursor(std::min(*readSecond_, back));
    logger_.notice("clock behind the cursor — reading again from %{public}s", cursor_);
    saveCursor(cursor_);
}

// The cursor goes to the second after the last record passed, but never past the second the
// read started in (lines of later seconds may still be on their way to the store), never past a
// record still queued (the rest of a second a batch ended in, a line that came in late) and,
// within a pass, never back. The passed records are kept by key, in memory and in the file, from
// an hour before the earlier of the cursor and the read's second on, so a restart reads the
// cursor's second again, and a clock stepped back reads the records stamped ahead of it again,
// without sending any of them twice.
void FlowUploaderRunner::moveCursor(const std::vector<Queued>& done) {
    const auto current = LogParser::cursorTime(cursor_);
    std::optional<TimePoint> target = readSecond_;
    if (!done.empty()) {
        target = current;
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            if (it->second) {
                target = *it->second + std::chrono::seconds(1);
                break;
            }
        }
        if (target && readSecond_) target = std::min(*target, *readSecond_);
    }
    if (!target) return;
    for (const auto& queued : pending_) {
        if (queued.second) target = std::min(*target, *queued.second);
    }
    if (current) target = std::max(*target, *current);
    for (const auto& passed : done) {
        passedKeys_.insert(passed.key, passed.second.value_or(*target));
        unsaved_.added.push_back(passed.key);
    }
    const TimePoint from = readSecond_ ? std::min(*target, *readSecond_) : *target;
    if (passedKeys_.prune(from) > 0) unsaved_.prunedAt = from;
    cursor_ = LogParser::formatCursor(*target);
    saveCursor(cursor_);
}

FlowUploaderRunner::ReadResult FlowUploaderRunner::readLog(const std::string& start) {
    namespace tools = platform::tools;
    const std::string program = tools::programFor(tools::kLog);
    const std::string predicate = "subsystem == \"" + subsystem + "\"";
    tools::ToolOptions options;
    // Read while the tool runs, so a chatty standard error cannot stall it.
    options.captureErrors = true;
    options.maxOutput = std::string::npos;
    const auto run =
        tools::runTool(program, {"show", "--style", "ndjson", "--info", "--predicate", predicate, "--start", start},
                       toMilliseconds(logShowTimeout), options);
    if (!run.started) {
        logger_.error("log show launch failed: %{public}s", program + ": the program could not be started");
        return {};
    }
    if (!run.timedOut && run.exitStatus != 0 && run.errors.find(platform::showstart::kRefused) != std::string::npos)
        return {{}, false, true};
    if (run.timedOut || run.exitStatus != 0) {
        std::string errors = platform::text::isValidUtf8(run.errors) ? run.errors : std::string();
        errors = std::string(platform::text::prefixCharacters(errors, 200));
        logger_.error("log show exited %{public}d: %{public}s", run.timedOut ? kTerminatedStatus : run.exitStatus,
                      errors);
        // A read cut off at the limit keeps its skip; a tool that failed on its own does not.
        return {{}, run.timedOut};
    }
    if (!platform::text::isValidUtf8(run.output)) return {};
    ReadResult result;
    result.usable = true;
    std::string_view output = run.output;
    while (!output.empty()) {
        const size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (!line.starts_with("{")) continue;
        auto entry = LogParser::parseNDJSONLine(line);
        if (entry && entry->eventMessage.find("ai-flow") != std::string::npos)
            result.entries.push_back(std::move(*entry));
    }
    return result;
}

// Whatever the tool's reason, a cursor it refuses would fail every read for ever: it is malformed
// like one that does not read, and reading goes on from the second this read started in.
void FlowUploaderRunner::discardRefusedCursor() {
    logger_.error("readLog: discarding malformed cursor '%{public}s', which log show refuses — re-seeding", cursor_);
    passedKeys_.clear();
    unsaved_ = {};
    cursor_ = LogParser::formatCursor(*readSecond_);
    // Whole, so that no key of the old cursor comes back from the journal at a restart.
    cursorFile_.writeSnapshot(cursor_, passedKeys_);
}

std::vector<LogParser::LogEntry> FlowUploaderRunner::runLogShow(const std::string& start) {
    return readLog(start).entries;
}

json::Value FlowUploaderRunner::encodeEvent(const LogParser::FlowEvent& flow, std::string_view occurredAt) {
    json::Value record = json::Value::object();
    record["user_email"] = "";
    record["occurred_at"] = std::string(occurredAt);
    record["process_name"] = flow.process;
    record["process_path"] = "";
    record["sni_hostname"] = flow.sni;
    record["destination_host"] = "";
    record["destination_port"] = flow.port ? json::Value(*flow.port) : json::Value(nullptr);
    record["protocol"] = flow.proto;
    record["ai_service"] = flow.service;
    record["matched_domain"] = "";
    return record;
}

std::string FlowUploaderRunner::eventKey(const json::Value& record, std::string_view key) {
    const json::Value* value = json::member(record, key);
    if (value == nullptr) return "";
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_integer()) return value->dump();
    return "";
}

std::string FlowUploaderRunner::recordKey(const json::Value& record) {
    std::string key;
    for (const auto name : kKeyOrder) {
        if (!key.empty() || name != kKeyOrder[0]) key += kKeySeparator;
        key += eventKey(record, name);
    }
    return key;
}

std::string FlowUploaderRunner::nowFormatted() {
    return LogParser::formatCursor(wallClock_.now());
}

std::optional<std::string> FlowUploaderRunner::loadCursor() {
    auto value = cursorFile_.load(passedKeys_);
    unsaved_ = {};
    if (!value || value->empty()) {
        passedKeys_.clear();
        return std::nullopt;
    }
    // Only a cursor in the exact form `log show --start` reads is usable: the tool refuses any
    // other, and every read from it would fail for ever.
    const auto at = LogParser::cursorTime(*value);
    if (!at) {
        logger_.error("loadCursor: discarding malformed cursor '%{public}s' — re-seeding", *value);
        passedKeys_.clear();
        return std::nullopt;
    }
    // Keys pruned at once are pruned on disk at once: a journal line replays only its own change.
    if (passedKeys_.prune(*at) > 0) cursorFile_.writeSnapshot(*value, passedKeys_);
    return value;
}

void FlowUploaderRunner::saveCursor(const std::string& cursor) {
    // Written only when it changed, and then only the change: a restart at any moment finds the
    // old cursor or the new one.
    cursorFile_.save(cursor, passedKeys_, unsaved_);
    unsaved_ = {};
}

std::int64_t FlowUploaderRunner::authStreak() {
    std::lock_guard lock(outcomeLock_);
    return consecutiveAuthFailures_;
}

int FlowUploaderRunner::lastUploadStatus() {
    std::lock_guard lock(outcomeLock_);
    return static_cast<int>(lastUploadStatus_);
}

}  // namespace tervix::flowuploader
