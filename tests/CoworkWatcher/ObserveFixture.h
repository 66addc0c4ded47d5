/*
 * Shared base for the CoworkWatcher run tests. It routes every observe endpoint of one run on a
 * FixtureControlPlane and hands out clients that make one attempt per call against it. The daily
 * and start routes build their reply from the public status and answer fields each time a request
 * arrives, and the steps route asks stepStatus, so a test changes those fields between calls
 * instead of routing again. The calls, complete and heartbeat routes answer 200 throughout.
 * bodiesTo, steps, stepNames and sequence read the server's recorded requests back as parsed
 * bodies or paths, in the order they arrived.
 */
#pragma once

#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <vector>

#include "CoworkWatcher/ObserveClient.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Time/Clock.h"
#include "Shared/ActivityLog.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"

namespace tervix::coworkwatcher::fixtures {

using Json = platform::json::Value;
using tervix::testing::FixtureReply;
using tervix::testing::RecordedRequest;

// The run-1 in these paths is the run_id of the default daily and start answers, so a run started
// through either posts its steps, calls and completion to these routes.
inline constexpr const char* kDaily = "/api/v1/observe/runs/daily/";
inline constexpr const char* kStart = "/api/v1/observe/runs/start/";
inline constexpr const char* kSteps = "/api/v1/observe/runs/run-1/steps/";
inline constexpr const char* kCalls = "/api/v1/observe/runs/run-1/llm-calls/";
inline constexpr const char* kComplete = "/api/v1/observe/runs/run-1/complete/";
inline constexpr const char* kHeartbeat = "/api/v1/observe/agents/cw-team/heartbeat/";

// The body goes out as compact JSON; the default empty object is sent as {}.
inline FixtureReply answer(int status, const Json& body = Json::object()) {
    FixtureReply out;
    out.status = status;
    out.body = platform::json::dumpCompact(body);
    return out;
}

// A control plane whose observe routes answer as the test sets them, a sandbox home, a
// captured log and a clock that moves only when told (14 Dec 2026, 23:00 UTC).
class ObserveFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ActivityLog::setComponent(ActivityLog::Component::CoworkWatcher);
        platform::setLogSink(sink_);
        // The lambdas capture this and read the fields when a request arrives, so a value set
        // after SetUp applies to the next call.
        server_.route(kDaily, [this](const RecordedRequest&) { return answer(dailyStatus, dailyAnswer); });
        server_.route(kStart, [this](const RecordedRequest&) { return answer(startStatus, startAnswer); });
        server_.route(kSteps, [this](const RecordedRequest& r) { return answer(stepStatus(r)); });
        for (const char* path : {kCalls, kComplete, kHeartbeat})
            server_.route(path, answer(200));
    }
    void TearDown() override {
        platform::setLogSink(nullptr);
        ActivityLog::setComponent(ActivityLog::Component::Hook);
    }

    ObserveClient::Options clientOptions() {
        ObserveClient::Options options;
        options.transport.clock = &clock_;
        // A single attempt means a failing reply ends the call at once, with no sleep, and each
        // call shows up as exactly one request.
        options.transport.attemptCount = 1;
        options.hardwareUUID = [] { return std::string("HW-1"); };
        options.machineID = [] { return std::string("Studio Mac"); };
        return options;
    }
    ObserveClient client() { return ObserveClient(server_.baseUrl(), "sk-cw", clientOptions()); }

    // A body that does not parse is kept as a default Json, so positions in the list still match
    // the requests.
    std::vector<Json> bodiesTo(const char* path) const {
        std::vector<Json> out;
        for (const auto& request : server_.requestsTo(path))
            out.push_back(platform::json::parse(request.body).value_or(Json()));
        return out;
    }
    // The steps sent, in order, each as its single element.
    std::vector<Json> steps() const {
        std::vector<Json> out;
        for (const auto& body : bodiesTo(kSteps))
            out.push_back(body["steps"][0]);
        return out;
    }
    std::vector<std::string> stepNames() const {
        std::vector<std::string> out;
        for (const auto& step : steps())
            out.push_back(step["step_name"].get<std::string>());
        return out;
    }
    // Paths of the run's requests other than heartbeats, in order.
    std::vector<std::string> sequence() const {
        std::vector<std::string> out;
        for (const auto& request : server_.requests())
            if (request.path != kHeartbeat) out.push_back(request.path);
        return out;
    }

    int dailyStatus = 200;
    Json dailyAnswer = {{"run_id", "run-1"}, {"workflow_id", "wf-1"}, {"date", "2026-12-14"}, {"created", true}};
    int startStatus = 200;
    Json startAnswer = {{"run_id", "run-1"}, {"workflow_id", "wf-s"}};
    // Steps fail while set; a step whose name holds `failStepsNamed` fails once; one that holds
    // `refuseStepsNamed` is answered `refuseStatus` every time.
    std::atomic<bool> failSteps{false};
    std::string failStepsNamed;
    std::string refuseStepsNamed;
    // The status returned to steps matched by refuseStepsNamed; the default 400 is a client error,
    // which the client does not retry.
    int refuseStatus = 400;

    tervix::testing::Sandbox sandbox_;
    std::shared_ptr<platform::CapturingLogSink> sink_ = std::make_shared<platform::CapturingLogSink>();
    platform::ManualClock clock_{platform::TimePoint{std::chrono::seconds(1797289200)}};
    tervix::testing::FixtureControlPlane server_;

private:
    // failSteps is checked first and refusal before the one-time failure, so a body matching both
    // names is refused and the one-time failure stays armed. Clearing failStepsNamed lets a resent
    // copy of the same step get 200. Both names are matched against the whole raw body, not only
    // step_name.
    int stepStatus(const RecordedRequest& request) {
        if (failSteps) return 500;
        if (!refuseStepsNamed.empty() && request.body.find(refuseStepsNamed) != std::string::npos) return refuseStatus;
        if (!failStepsNamed.empty() && request.body.find(failStepsNamed) != std::string::npos) {
            failStepsNamed.clear();
            return 500;
        }
        return 200;
    }
};

}  // namespace tervix::coworkwatcher::fixtures
