/*
 * Tests ObserveClient against a local fixture control plane. Each test routes replies on the
 * server and builds a client through client(), which supplies a recording clock and fixed hardware
 * and machine identifiers. It then calls one or more client methods and checks three records: the
 * requests the server received, the activity-log lines for the CoworkWatcher component, and the
 * entries in the captured log sink. The recording clock turns retry backoff into a list of
 * requested sleeps that can be compared without waiting. SetUp points the activity log and log
 * sink at this test, and TearDown puts back the Hook component and clears the sink, so the next
 * test starts from the same global state.
 */
#include <gtest/gtest.h>

#include "CoworkWatcher/ObserveClient.h"
#include "Platform/Log/Log.h"
#include "Shared/ActivityLog.h"
#include "tests/support/ActivityEntries.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/RecordingClock.h"
#include "tests/support/StallingServer.h"
#include "tests/support/TempDir.h"

namespace tervix::coworkwatcher {
namespace {
using namespace std::chrono_literals;
using Json = platform::json::Value;
using testing::FixtureReply;

// The key each client is built with unless a test passes another; every request that is sent must
// carry it in the X-Tvx-Key header.
constexpr const char* kKey = "sk-cowork-key";

// The body is sent as given, unparsed; left empty it gives the bodiless 201, 204, 404 and 500
// replies used below.
FixtureReply reply(int status, std::string body = "") {
    FixtureReply out;
    out.status = status;
    out.body = std::move(body);
    return out;
}

// A body that does not parse becomes a default Json rather than an empty optional, so a bad body
// shows up as a mismatch in the comparison.
Json body(const testing::RecordedRequest& request) {
    return platform::json::parse(request.body).value_or(Json());
}

class CoworkObserveClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ActivityLog::setComponent(ActivityLog::Component::CoworkWatcher);
        platform::setLogSink(sink_);
    }
    void TearDown() override {
        platform::setLogSink(nullptr);
        ActivityLog::setComponent(ActivityLog::Component::Hook);
    }

    // Caller options keep their other fields; only the clock and the two identifier hooks are
    // replaced. The fixed identifiers let bodies carrying hardware_uuid or machine_id be compared
    // as literals.
    ObserveClient client(std::string apiUrl, std::string key = kKey, ObserveClient::Options options = {}) {
        options.transport.clock = &clock_;
        options.hardwareUUID = [] { return std::string("HW-1"); };
        options.machineID = [] { return std::string("Studio Mac"); };
        return ObserveClient(std::move(apiUrl), std::move(key), std::move(options));
    }
    // The tests count one line per attempt, and none for calls that send nothing.
    std::vector<Json> lines() const { return testing::activityEntries(ActivityLog::Component::CoworkWatcher); }

    testing::Sandbox sandbox_;
    std::shared_ptr<platform::CapturingLogSink> sink_ = std::make_shared<platform::CapturingLogSink>();
    testing::RecordingClock clock_;
    testing::FixtureControlPlane server_;
};

// Ten calls give only eight requests: recordSteps and recordLLMCalls with empty lists send nothing
// and still return true.
TEST_F(CoworkObserveClientTest, EachCallPostsItsPathBodyAndSummary) {
    for (const char* path :
         {"/api/v1/observe/runs/daily/", "/api/v1/observe/runs/start/", "/api/v1/observe/runs/r1/steps/",
          "/api/v1/observe/runs/r1/llm-calls/", "/api/v1/observe/runs/r1/complete/"}) {
        server_.route(path, reply(200, "{}"));
    }
    // The base URL ends in a slash, yet the targets below have none doubled, so the client joins
    // base and path without repeating it.
    const auto c = client(server_.baseUrl() + "/");
    EXPECT_TRUE(c.startDailyRun("cw", "claude-cowork"));
    // Empty session and slug arguments leave session_id and agent_slug out of the start body, as
    // the second expected body shows; the next call fills both.
    EXPECT_TRUE(c.startRun("Cowork", "session", {{"prompt", "p"}}, Json::object(), "", ""));
    EXPECT_TRUE(c.startRun("Cowork", "session", Json::object(), {{"m", 1}}, "s-1", "cw"));
    EXPECT_TRUE(c.recordSteps("r1", {{{"n", 1}}}));
    EXPECT_TRUE(c.recordSteps("r1", {{{"n", 1}}, {{"n", 2}}, {{"n", 3}}}));
    EXPECT_TRUE(c.recordLLMCalls("r1", {{{"c", 1}}}));
    EXPECT_TRUE(c.recordLLMCalls("r1", {{{"c", 1}}, {{"c", 2}}}));
    EXPECT_TRUE(c.completeRun("r1", "completed", {{"turns", 2}}));
    EXPECT_TRUE(c.recordSteps("r1", {}));
    EXPECT_TRUE(c.recordLLMCalls("r1", {}));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 8u);
    // Entry i matches both request i and activity line i, since each request writes one line in
    // the order sent.
    const struct {
        const char* target;
        const char* body;
        const char* summary;  // none when null
    } expected[] = {
        {"/api/v1/observe/runs/daily/", R"({"agent_slug":"cw","agent_type":"claude-cowork"})", nullptr},
        {"/api/v1/observe/runs/start/",
         R"({"agent_name":"Cowork","workflow_name":"session","inputs":{"prompt":"p"},"metadata":{}})", nullptr},
        {"/api/v1/observe/runs/start/",
         R"({"agent_name":"Cowork","workflow_name":"session","inputs":{},"metadata":{"m":1},"session_id":"s-1",
             "agent_slug":"cw"})",
         nullptr},
        {"/api/v1/observe/runs/r1/steps/", R"({"steps":[{"n":1}],"hardware_uuid":"HW-1"})", "1 step"},
        {"/api/v1/observe/runs/r1/steps/", R"({"steps":[{"n":1},{"n":2},{"n":3}],"hardware_uuid":"HW-1"})", "3 steps"},
        {"/api/v1/observe/runs/r1/llm-calls/", R"({"calls":[{"c":1}],"hardware_uuid":"HW-1"})", "1 call"},
        {"/api/v1/observe/runs/r1/llm-calls/", R"({"calls":[{"c":1},{"c":2}],"hardware_uuid":"HW-1"})", "2 calls"},
        {"/api/v1/observe/runs/r1/complete/", R"({"result":{"turns":2},"status":"completed","error":"","steps":[]})",
         nullptr},
    };
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 8u);
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].target, expected[i].target);
        EXPECT_EQ(requests[i].header("X-Tvx-Key"), kKey);
        EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
        EXPECT_EQ(body(requests[i]), platform::json::parse(expected[i].body).value_or(Json()));
        // The logged URL is the base URL plus the target; baseUrl() itself has no trailing slash.
        EXPECT_EQ(logged[i]["url"], server_.baseUrl() + expected[i].target);
        EXPECT_EQ(logged[i]["status"], 200);
        // Only the steps and llm-calls posts carry a summary, counting their items with a singular
        // for one: "1 step", "3 steps", "1 call".
        if (expected[i].summary != nullptr) {
            EXPECT_EQ(logged[i]["summary"], expected[i].summary);
        } else {
            EXPECT_FALSE(logged[i].contains("summary"));
        }
    }
}

// An empty key, an empty API URL or a run id that would not stay one path segment stops the call
// before anything is sent or logged.
TEST_F(CoworkObserveClientTest, NothingIsSentWithoutCredentialsOrWithAnIdentifierThatLeavesItsSegment) {
    server_.route("/api/v1/observe/runs/start/", reply(200, "{}"));
    EXPECT_FALSE(client(server_.baseUrl(), "").startRun("a", "w", Json::object(), Json::object(), "", ""));
    EXPECT_FALSE(client("", kKey).recordSteps("r", {{{"n", 1}}}));
    const auto c = client(server_.baseUrl());
    // A slash, a question mark, a hash or a dot-dot would move the request out of runs/<id>/, and
    // an empty id would leave the segment blank.
    for (const char* id : {"../../other", "r/x", "r?to=elsewhere", "r#f", "..", ""}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(c.recordSteps(id, {{{"n", 1}}}));
        EXPECT_FALSE(c.recordLLMCalls(id, {{{"c", 1}}}));
        EXPECT_FALSE(c.completeRun(id, "completed", Json::object()));
        EXPECT_FALSE(c.heartbeat(id));
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(sink_->entries().empty());
}

// A 4xx reply ends the call after one request, with no sleep and a single Error entry in the log.
TEST_F(CoworkObserveClientTest, AClientErrorEndsTheCallAtOnce) {
    server_.route("/api/v1/observe/runs/start/", reply(404, R"({"detail":"no"})"));
    EXPECT_FALSE(client(server_.baseUrl()).startRun("a", "w", Json::object(), Json::object(), "s", ""));
    EXPECT_EQ(server_.requests().size(), 1u);
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["status"], 404);
    // The reply body {"detail":"no"} is 15 bytes long, so bytes is the length of the body
    // received.
    EXPECT_EQ(logged[0]["bytes"], 15);
    ASSERT_EQ(sink_->entries().size(), 1u);
    EXPECT_EQ(sink_->entries()[0].level, platform::LogLevel::Error);
    EXPECT_TRUE(sink_->contains("4xx 404 on /api/v1/observe/runs/start/ — non-retryable"));
    EXPECT_TRUE(clock_.sleeps().empty());
}

// A 503 reply is retried. With the default options that is three requests, with sleeps of 1 s
// before the second and 2 s before the third. Once the attempts run out, nothing goes to the log
// sink, unlike a 4xx or a transport failure.
TEST_F(CoworkObserveClientTest, ServerErrorsAreRetriedWithBackoffAndEndQuietly) {
    server_.route("/api/v1/observe/runs/daily/", reply(503, "busy"));
    EXPECT_FALSE(client(server_.baseUrl()).startDailyRun("cw", "t"));
    EXPECT_EQ(server_.requests().size(), 3u);
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 3u);
    for (const auto& line : logged)
        EXPECT_EQ(line["status"], 503);
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
    EXPECT_TRUE(sink_->entries().empty());
}

TEST_F(CoworkObserveClientTest, TransportFailuresAreRetriedThenLoggedOnce) {
    // A loopback URL on the port the support helper gives as closed, so each attempt fails to
    // connect instead of getting a status.
    const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    EXPECT_FALSE(client(refused).recordSteps("r", {{{"n", 1}}}));
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 3u);
    // Each failed connection is still logged, with status 0, no bytes, a non-empty error and the
    // summary of what it tried to send.
    for (const auto& line : logged) {
        EXPECT_EQ(line["status"], 0);
        EXPECT_EQ(line["bytes"], 0);
        EXPECT_FALSE(line.value("error", "").empty());
        EXPECT_EQ(line["summary"], "1 step");
    }
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
    // The sink gets one entry after the last attempt, not one per attempt.
    ASSERT_EQ(sink_->entries().size(), 1u);
    EXPECT_TRUE(sink_->contains("transport failure after 3 attempts: /api/v1/observe/runs/r/steps/"));
}

// A peer that accepts and never finishes its answer: the wait ends the attempt as "no answer",
// which is retried, and the bytes that keep arriving afterwards change nothing.
TEST_F(CoworkObserveClientTest, AnUnansweredAttemptCountsAsStatusZeroAndIsRetried) {
    testing::StallingServer trickle(testing::StallingServer::Mode::Trickle, 20ms);
    // A byte every 20 ms against a 1 s stretch without progress: the waits end the attempts,
    // never a transport error, however loaded the machine.
    ObserveClient::Options options;
    // With attemptCount 2, completeRun makes two attempts with a single 1 s sleep between them.
    // The heartbeat has its own timeout and wait and makes one attempt, which adds no activity
    // line and no sleep, hence two lines in all.
    options.transport.requestTimeout = 1s;
    options.transport.waitSlack = 200ms;
    options.transport.attemptCount = 2;
    options.heartbeatTimeout = 1s;
    options.heartbeatWait = 1200ms;
    const auto c = client(trickle.baseUrl(), kKey, options);
    EXPECT_FALSE(c.completeRun("r", "completed", Json::object()));
    EXPECT_FALSE(c.heartbeat("cw"));
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 2u);
    for (const auto& line : logged) {
        EXPECT_EQ(line["status"], 0);
        EXPECT_EQ(line["bytes"], 0);
        // An unanswered attempt is logged with status 0 like a refused one, but without an error
        // field.
        EXPECT_FALSE(line.contains("error"));
    }
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{1s}));
    // Two completeRun attempts plus the heartbeat each open a connection to the stalling server.
    EXPECT_GE(trickle.connections(), 3);
    EXPECT_TRUE(sink_->entries().empty());
}

TEST_F(CoworkObserveClientTest, RepliesOfOtherShapesStillCountAsSuccess) {
    const auto c = client(server_.baseUrl());
    // A 201 with an empty body still succeeds, giving a StartRunResult with all fields empty.
    server_.route("/api/v1/observe/runs/start/", reply(201));
    EXPECT_EQ(c.startRun("a", "w", Json::object(), Json::object(), "", ""), ObserveClient::StartRunResult{});
    server_.route("/api/v1/observe/runs/start/",
                  reply(200, R"({"run_id":"r9","workflow_id":7,"started_at":"2026-12-15T01:00:00Z"})"));
    EXPECT_EQ(c.startRun("a", "w", Json::object(), Json::object(), "", ""),
              (ObserveClient::StartRunResult{"r9", "", "2026-12-15T01:00:00Z"}));

    // An array body is replaced by an empty object from post(), and completeRun still reports
    // success.
    server_.route("/api/v1/observe/runs/r/complete/", reply(200, "[1,2]"));
    EXPECT_EQ(c.post("/api/v1/observe/runs/r/complete/", Json::object(), ""), Json::object());
    EXPECT_TRUE(c.completeRun("r", "completed", Json::object()));

    // Here workflow_id is a string and is kept. created is the string "true", not a JSON boolean,
    // so the result's flag stays false; the next reply's boolean true sets it.
    server_.route("/api/v1/observe/runs/daily/",
                  reply(200, R"({"run_id":"d1","workflow_id":"w","date":"2026-12-15","created":"true"})"));
    EXPECT_EQ(c.startDailyRun("cw", "t"), (ObserveClient::DailyRunResult{"d1", "w", "", "2026-12-15", false}));
    server_.route("/api/v1/observe/runs/daily/", reply(200, R"({"run_id":"d1","created":true})"));
    EXPECT_EQ(c.startDailyRun("cw", "t"), (ObserveClient::DailyRunResult{"d1", "", "", "", true}));
}

// The heartbeat makes one attempt per call: 500 and 404 both return false with no retry, and 204
// returns true.
TEST_F(CoworkObserveClientTest, TheHeartbeatIsOneAttemptWithoutActivityLines) {
    constexpr const char* kPath = "/api/v1/observe/agents/cw/heartbeat/";
    const auto c = client(server_.baseUrl() + "/");
    server_.route(kPath, reply(500));
    EXPECT_FALSE(c.heartbeat("cw"));
    server_.route(kPath, reply(204));
    EXPECT_TRUE(c.heartbeat("cw"));
    server_.route(kPath, reply(404));
    EXPECT_FALSE(c.heartbeat("cw"));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, kPath);
    EXPECT_EQ(requests[0].header("X-Tvx-Key"), kKey);
    // The heartbeat body names the machine through the machineID hook, and sends no hardware_uuid.
    EXPECT_EQ(body(requests[0]), (Json{{"source", "watcher"}, {"machine_id", "Studio Mac"}}));

    // A heartbeat that reached nobody did not happen.
    const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    // A refused heartbeat returns false, and the checks below show it wrote no activity line, no
    // sink entry and requested no sleep.
    EXPECT_FALSE(client(refused).heartbeat("cw"));
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(sink_->entries().empty());
    EXPECT_TRUE(clock_.sleeps().empty());
}

}  // namespace
}  // namespace tervix::coworkwatcher
