#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "FlowUploader/CursorFile.h"
#include "FlowUploader/DeviceInfo.h"
#include "FlowUploader/LogParser.h"
#include "FlowUploader/PassedKeys.h"
#include "FlowUploader/TervixConfig.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Time/Clock.h"

namespace tervix::flowuploader {

// The uploader's one runner: tails the content filter's flow lines through the `log` tool from
// a persisted cursor, posts them in batches, drains the browser capture spool, sends a health beacon about once a
// minute and, from a watchdog thread, ends the process when delivery or the loop stalls so launchd restarts it.
class FlowUploaderRunner final : public std::enable_shared_from_this<FlowUploaderRunner> {
public:
    using Seconds = std::chrono::duration<double>;
    using Profile = TervixConfig::Profile;

    // What outside the process the runner touches, so tests can stand in for each.
    struct Environment {
        platform::HttpTransport* transport = nullptr;  // none: the real one
        // Every wait, interval and rule of the loop and the watchdog; none: a steady clock, so
        // a step of the wall clock neither delays work nor looks like a stall.
        platform::Clock* clock = nullptr;
        // Cursor values and the times written into bodies and files; none: the system clock.
        platform::Clock* wallClock = nullptr;
        // Ends the process; none: _exit, so no static destructor runs under the main thread.
        std::function<void(int)> exitProcess;
        // The program's first argument, for the version fallback beside the executable.
        std::string executablePath;
    };

    FlowUploaderRunner();
    explicit FlowUploaderRunner(Environment environment);

    // The endless loop.
    void run();
    // The steps of `run` before the first pass: cursor, prior restarts, watchdog.
    void start(bool withWatchdog = true);
    void runPass();
    // The progress stamp the watchdog reads, set at the top of every pass.
    void stampProgress();

    [[nodiscard]] std::optional<std::string> loadCursor();
    void saveCursor(const std::string& cursor);
    [[nodiscard]] std::string nowFormatted();
    [[nodiscard]] std::vector<LogParser::LogEntry> runLogShow(const std::string& start);
    [[nodiscard]] static platform::json::Value encodeEvent(const LogParser::FlowEvent& flow,
                                                           std::string_view occurredAt);
    [[nodiscard]] static std::string eventKey(const platform::json::Value& record, std::string_view key);
    // The de-duplication key of a whole record.
    [[nodiscard]] static std::string recordKey(const platform::json::Value& record);

    [[nodiscard]] bool postBatch(const Profile& profile, const std::vector<platform::json::Value>& events);
    void postHealthBeacon(const Profile& profile);
    void noteDelivery(int status);
    // Posts the first spooled browser captures (by name) redacted, in one batch, and removes
    // their files once delivered; unusable files go at once.
    void drainCaptureSpool(const Profile& profile);
    [[nodiscard]] bool postCaptures(const Profile& profile, const DeviceInfo& device,
                                    const std::vector<platform::json::Value>& captures);

    [[nodiscard]] bool captureActive() const;
    [[nodiscard]] static std::optional<bool> caBundleOK();
    [[nodiscard]] std::string agentVersion() const;
    [[nodiscard]] static bool agentInstalled(std::string_view label);
    [[nodiscard]] std::int64_t restartCount() const;
    [[nodiscard]] std::optional<std::string> lastRestartAt() const;
    void bumpRestartCount();
    void writeDegradedSentinel(std::string_view reason, std::int64_t authStreak);
    void clearDegradedSentinel();

    // Starts the watchdog on a detached thread that holds this runner weakly.
    void startWatchdog();
    // One check of the watchdog; ends the process (through the exit seam) when it finds a reason
    // and returns whether it did.
    bool watchdogCheck();

    // Constants of the loop and the delivery side.
    const Seconds pollInterval{5.0};
    const std::size_t batchSize = 100;
    const Seconds flushInterval{30.0};
    Seconds logShowTimeout{60.0};  // shortened by tests of a hanging tool
    const Seconds httpTimeout{30.0};
    const std::string subsystem = "dev.tervix.setup.flowmonitor";
    const std::string ingestPath = "/api/tervix/v1/endpoint/flows/";
    const std::string cursorPath;
    const std::size_t maxPending = 10000;
    const Seconds healthInterval{60.0};
    const std::string healthPath = "/api/tervix/v1/endpoint/health/";
    const Seconds deliveryStall{900.0};
    const std::int64_t authFailThreshold = 5;
    const std::string degradedSentinelPath = "/private/tmp/dev.tervix.setup/uploader-degraded.json";
    const std::string restartCountPath = "/private/tmp/dev.tervix.setup/uploader-restarts.json";
    const Seconds watchdogStall{300.0};
    const std::string captureSpoolDir = "/private/tmp/dev.tervix.setup/capture-spool";
    const std::string capturesPath = "/api/tervix/v1/endpoint/captures/";
    const std::size_t capturesPerPass = 50;
    // Spool bytes one pass reads; the first file always goes, alone when it is larger.
    std::size_t captureBytesPerPass = 8u << 20;  // shortened by tests
    // The captures POST may take this long, plus the time its body takes at the slowest rate
    // allowed for, but never more than the cap; the test time setting shortens base and cap.
    Seconds capturesDeadlineBase{32.0};
    double capturesSlowestBytesPerSecond = 16 * 1024;
    Seconds capturesDeadlineCap{600.0};

    // For tests: the loop's state between passes.
    [[nodiscard]] const std::string& cursor() const { return cursor_; }
    [[nodiscard]] std::size_t pendingCount() const { return pending_.size(); }
    [[nodiscard]] std::int64_t authStreak();
    [[nodiscard]] int lastUploadStatus();

private:
    struct ReadResult {
        std::vector<LogParser::LogEntry> entries;
        // False after a run that could not start, failed on its own or printed invalid UTF-8:
        // such a pass must not skip the window it could not read.
        bool usable = false;
        // The tool refused the start date itself.
        bool startRefused = false;
    };
    ReadResult readLog(const std::string& start);
    // Puts the cursor at the present after the tool refused it.
    void discardRefusedCursor();
    struct Posted {
        platform::HttpResponse response;
        std::int64_t elapsedMs = 0;
    };
    // One control-plane POST with the key, the request time-out and `deadline` on the whole call.
    Posted post(const std::string& url, const Profile& profile, const platform::json::Value& body,
                std::chrono::milliseconds deadline);
    Posted post(const std::string& url, const Profile& profile, std::string body, std::chrono::milliseconds deadline);
    // The same while the loop's progress stamp is kept fresh: the call is bounded by its own
    // deadline, so a long upload on a slow link is progress, not a stall.
    Posted postKeepingHeartbeat(const std::string& url, const Profile& profile, std::string body,
                                std::chrono::milliseconds deadline);
    [[nodiscard]] std::chrono::milliseconds capturesDeadline(std::size_t bodyBytes) const;
    // One queued record with its de-duplication key and the second its time stamp names.
    struct Queued {
        platform::json::Value record;
        std::string key;
        std::optional<platform::TimePoint> second;
    };
    void ingest(const std::vector<LogParser::LogEntry>& entries);
    void shed();
    void flush(const Profile& profile, platform::TimePoint now);
    // The one place the cursor moves forward: `done` (delivered or shed, oldest first) is passed
    // for good, and an empty `done` is the idle move. See the definition for where it lands.
    void moveCursor(const std::vector<Queued>& done);
    // Moves the cursor back when the clock was stepped back behind it.
    void followClockBack(platform::TimePoint wallAt, platform::TimePoint readAt);
    [[nodiscard]] platform::json::Value deviceObject() const;
    [[nodiscard]] std::optional<std::string> endpoint(const Profile& profile, std::string_view path) const;
    [[nodiscard]] std::string stateFile(const std::string& systemPath) const;

    const platform::Logger logger_{"dev.tervix.setup", "flow-uploader"};
    platform::HttpTransport& transport_;
    platform::Clock& clock_;
    platform::Clock& wallClock_;
    std::function<void(int)> exitProcess_;
    std::string executablePath_;

    // The loop's own state (main thread only).
    std::deque<Queued> pending_;
    std::unordered_set<std::string> pendingKeys_;
    platform::TimePoint lastFlush_;
    std::optional<platform::TimePoint> lastHealthBeacon_;
    std::optional<std::string> previousProfileName_;
    std::string cursor_;
    // The second in which this pass's `log` read started.
    std::optional<platform::TimePoint> readSecond_;
    // When the previous read of this run started, on `clock_`.
    std::optional<platform::TimePoint> previousReadAt_;
    // Records delivered or shed from an hour before the cursor's second on, by key and second:
    // the next reads start at that second again, or earlier after a clock step back, and must
    // not queue them twice. With the cursor second, this is the position within a second that a
    // restart resumes from.
    PassedKeys passedKeys_{maxPending};
    // The keys added and the pruning since the cursor was last saved, and where it is saved.
    CursorFile::Change unsaved_;
    CursorFile cursorFile_{cursorPath};

    std::int64_t lastUploadStatus_ = 0;  // under outcomeLock_
    std::optional<platform::TimePoint> lastUploadAt_;
    platform::TimePoint lastDeliverySuccess_;   // under outcomeLock_
    std::int64_t consecutiveAuthFailures_ = 0;  // under outcomeLock_
    std::mutex outcomeLock_;

    platform::TimePoint lastProgress_;  // under progressLock_
    std::mutex progressLock_;
};

}  // namespace tervix::flowuploader
