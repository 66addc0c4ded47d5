/*
 * Shared fixture for FlowUploaderRunner tests. RunnerTest builds a sandbox home and a temp tools
 * folder holding shell scripts for the log and security tools. It also sets up a fixture control
 * plane with flows and health routes and injects a manual steady clock with a SteppedWallClock
 * layered on it. An exitProcess hook records exit statuses instead of ending the process. Tests
 * plant log output with setLogOutput, script flow replies with answerFlows, and get the runner
 * lazily through runner(); afterwards they read back request bodies, the log tool's arguments and
 * the stored cursor.
 */
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FlowUploader/CursorFile.h"
#include "FlowUploader/FlowUploaderRunner.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Tools/ToolTable.h"
#include "Shared/ActivityLog.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"

namespace tervix::flowuploader::test {

using namespace std::chrono_literals;
namespace json = platform::json;

// 2026-12-15 19:00:10 UTC, which is 12:00:10 at -0700.
inline platform::TimePoint startTime() {
    // Built from sys_days plus hours and seconds, so it is an exact UTC instant whatever the
    // host's zone.
    return std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 19h + 10s;
}

// A log tool line in the shape the stand-in prints.
inline std::string logLine(const std::string& timestamp, const std::string& process = "curl",
                           const std::string& port = "443") {
    // Built as a JSON value so the writer escapes any quotes in process. Port is spliced in as
    // text, so a non-numeric port can be planted. The trailing flowid puts the message in the
    // shape parseAIFlow reads with blank-holding values.
    const json::Value line = {
        {"timestamp", timestamp},
        {"eventMessage", "ai-flow process=" + process + " sni=api.openai.com port=" + port +
                             " proto=tcp service=OpenAI flowid=6F1C2B3A-0000-4000-8000-000000000001"},
        {"subsystem", "dev.tervix.setup.flowmonitor"},
        {"category", "filter"},
        {"processID", 4242}};
    // One record per line, which the log script's awk filter and the NDJSON parser both need.
    return line.dump() + "\n";
}

// The wall clock of a machine whose steady clock is `steady`: it moves with it, and `step`
// moves it alone, as setting the clock does.
class SteppedWallClock final : public platform::Clock {
public:
    // now() is the steady time plus the summed steps, read under the mutex. sleepFor goes to the
    // steady clock, so sleeping moves both clocks, while step moves only the wall clock: after
    // step(-3600s), the wall reads an hour behind steady from then on.
    explicit SteppedWallClock(platform::Clock& steady) : steady_(steady) {}
    platform::TimePoint now() override {
        std::lock_guard lock(mutex_);
        return steady_.now() + offset_;
    }
    void sleepFor(std::chrono::milliseconds duration) override { steady_.sleepFor(duration); }
    void step(std::chrono::seconds by) {
        std::lock_guard lock(mutex_);
        offset_ += by;
    }

private:
    platform::Clock& steady_;
    std::mutex mutex_;
    // Starts at zero, so the wall clock equals the steady clock until the first step.
    platform::TimePoint::duration offset_{};
};

inline testing::FixtureReply reply(int status) {
    testing::FixtureReply out;
    out.status = status;
    return out;
}

// A runner in a sandbox home and state folder, on a manual clock, against a fixture control
// plane, with a scripted `log` tool whose output and exit status the test sets.
class RunnerTest : public ::testing::Test {
protected:
    // The log sink and component are set before any runner exists, so every log line is captured.
    // The log script saves its arguments to args and finds the value after --start. It prints only
    // output lines stamped at or after that start in UTC, while lines without a timestamp always
    // pass, then exits with the number in status, or 0 when there is none. In awk, 12:00:10-0700
    // becomes the mktime of 12:00:10 UTC plus 7h, which is 19:00:10 UTC.
    RunnerTest() {
        platform::setLogSink(sink_);
        ActivityLog::setComponent(ActivityLog::Component::FlowUploader);
        TervixConfig::resetConfigPathForTesting();
        sandbox_.env.set("TERVIX_PLATFORM_TOOLS", tervix::testing::binDir() + "/platform");
        // Prints the planted lines from the cursor on, as the real tool would.
        testing::writeFile(tools_ / "log", R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" > "$here/args"
start=""; previous=""
for arg in "$@"; do [ "$previous" = "--start" ] && start="$arg"; previous="$arg"; done
# Seconds since the epoch of "yyyy-MM-dd HH:mm:ss[.ffffff]+hhmm", in UTC.
[ -f "$here/output" ] && TZ=UTC awk -v start="$start" '
function seconds(t,   day, zone, offset) {
    zone = substr(t, length(t) - 4); day = substr(t, 1, 19); gsub(/[-:]/, " ", day)
    offset = substr(zone, 2, 2) * 3600 + substr(zone, 4, 2) * 60
    return mktime(day) - (substr(zone, 1, 1) == "-" ? -offset : offset)
}
BEGIN { from = seconds(start) }
{
    if (match($0, /"timestamp":"[^"]*"/)) {
        if (seconds(substr($0, RSTART + 13, RLENGTH - 14)) >= from) print
    } else print
}' "$here/output"
exit $(cat "$here/status" 2>/dev/null || echo 0)
)");
        ::chmod((tools_ / "log").c_str(), 0755);
        // Held in an optional member, so the override stays in force for the whole fixture and
        // ends with it.
        logTool_.emplace(platform::tools::kLog, tools_ / "log");
        // The keychain tool as the user's programs run it: inside this test's sandbox.
        testing::writeFile(tools_ / "security", "#!/bin/sh\nexec env HOME='" + sandbox_.home() +
                                                    "' TERVIX_SANDBOX_ROOT='" + sandbox_.root() + "' '" +
                                                    tervix::testing::binDir() + "/platform/security' \"$@\"\n");
        ::chmod((tools_ / "security").c_str(), 0755);
        // The security script reruns the built tool with HOME and TERVIX_SANDBOX_ROOT set to this
        // sandbox, so keychain calls made by the runner stay inside it.
        securityTool_.emplace(platform::tools::kSecurity, tools_ / "security");
        // Flows replies come from the scripted queue and health replies from beaconStatus_; both
        // lambdas read fixture members through this.
        plane_.route("/api/tervix/v1/endpoint/flows/",
                     [this](const testing::RecordedRequest&) { return reply(nextStatus()); });
        plane_.route("/api/tervix/v1/endpoint/health/",
                     [this](const testing::RecordedRequest&) { return reply(beaconStatus_); });
    }
    ~RunnerTest() override { platform::setLogSink(nullptr); }

    std::shared_ptr<FlowUploaderRunner> makeRunner() {
        FlowUploaderRunner::Environment environment;
        environment.clock = &clock_;
        environment.wallClock = &wall_;
        // The process keeps running, so a test can check exits_; onExit_ lets a test react, for
        // example by stopping the runner.
        environment.exitProcess = [this](int status) {
            exits_.push_back(status);
            if (onExit_) onExit_();
        };
        return std::make_shared<FlowUploaderRunner>(std::move(environment));
    }
    // Created on first use, so a test can plant files, the profile or the cursor before the runner
    // exists.
    FlowUploaderRunner& runner() {
        if (!runner_) runner_ = makeRunner();
        return *runner_;
    }

    // Rewrites both files the log script reads, so the next run of the tool prints this output and
    // exits with this status.
    void setLogOutput(const std::string& output, int status = 0) {
        testing::writeFile(tools_ / "output", output);
        testing::writeFile(tools_ / "status", std::to_string(status));
    }
    // Starts the runner from a stored cursor before the planted lines.
    void startFromStoredCursor() {
        // Ten seconds before startTime, so the script prints planted lines stamped from startTime
        // on.
        testing::writeFile(cursorFile(), R"({"last_timestamp":"2026-12-15 19:00:00+0000"})");
        runner().start(false);
    }
    // The script writes one argument per line, so this gives the arguments in order.
    std::vector<std::string> logArguments() const { return testing::lines(testing::readFile(tools_ / "args")); }
    void writeProfile(const std::string& url) {
        testing::writeFile(sandbox_.home() + "/.tervix/config",
                           "[connect]\napi_url = " + url + "\napi_key = k-secret\n");
    }
    // Matches the profile writeProfile puts in the config file, so a test can compare what the
    // runner loaded.
    [[nodiscard]] static TervixConfig::Profile profile(const std::string& url) {
        TervixConfig::Profile out;
        out.name = "connect";
        out.apiUrl = url;
        out.apiKey = "k-secret";
        return out;
    }
    [[nodiscard]] TervixConfig::Profile profile() const { return profile(plane_.baseUrl()); }
    // Flows answers in order; the last one repeats.
    void answerFlows(std::vector<int> statuses) {
        std::lock_guard lock(mutex_);
        flowStatuses_.assign(statuses.begin(), statuses.end());
    }
    // With nothing scripted every request gets 201. The last status is never popped, so {500, 201}
    // answers 500 once and then 201 to every later request.
    int nextStatus() {
        std::lock_guard lock(mutex_);
        if (flowStatuses_.empty()) return 201;
        const int status = flowStatuses_.front();
        if (flowStatuses_.size() > 1) flowStatuses_.pop_front();
        return status;
    }
    // A body that fails to parse becomes a null Value, so each index still matches its request.
    [[nodiscard]] std::vector<json::Value> bodiesTo(const std::string& path) const {
        std::vector<json::Value> out;
        for (const auto& request : plane_.requestsTo(path))
            out.push_back(json::parse(request.body).value_or(json::Value()));
        return out;
    }
    [[nodiscard]] std::vector<json::Value> flowBodies() const { return bodiesTo("/api/tervix/v1/endpoint/flows/"); }
    [[nodiscard]] std::vector<json::Value> beacons() const { return bodiesTo("/api/tervix/v1/endpoint/health/"); }
    [[nodiscard]] std::string stateFile(const std::string& name) const {
        return sandbox_.hostPath("/private/tmp/dev.tervix.setup/" + name);
    }
    // The cursor as stored, its journal applied: the snapshot's form, keys sorted; null when none.
    [[nodiscard]] json::Value storedCursor() const {
        PassedKeys keys(std::numeric_limits<std::size_t>::max());
        const auto cursor = CursorFile::read(cursorFile(), keys);
        if (!cursor) return nullptr;
        json::Value out = {{"last_timestamp", *cursor}};
        // With no keys the result holds only last_timestamp, so sent_or_shed is absent rather than
        // an empty array.
        if (keys.items().empty()) return out;
        std::set<std::string> sorted;
        for (const auto& item : keys.items())
            sorted.insert(item.first);
        out["sent_or_shed"] = sorted;
        return out;
    }
    [[nodiscard]] std::string cursorFile() const { return sandbox_.home() + "/.tervix/network-monitor-cursor.json"; }

    testing::Sandbox sandbox_;
    testing::TempDir tools_;
    testing::FixtureControlPlane plane_;
    // The steady clock; `wall_` follows it unless stepped.
    platform::ManualClock clock_{startTime()};
    SteppedWallClock wall_{clock_};
    std::shared_ptr<platform::CapturingLogSink> sink_ = std::make_shared<platform::CapturingLogSink>();
    std::optional<platform::tools::ScopedToolOverride> logTool_;
    std::optional<platform::tools::ScopedToolOverride> securityTool_;
    std::vector<int> exits_;
    // Runs after the status is recorded; empty unless a test sets it.
    std::function<void()> onExit_;
    std::shared_ptr<FlowUploaderRunner> runner_;
    int beaconStatus_ = 200;
    // Guards flowStatuses_, which both the flows route callback and answerFlows touch.
    std::mutex mutex_;
    std::deque<int> flowStatuses_;
};

}  // namespace tervix::flowuploader::test
