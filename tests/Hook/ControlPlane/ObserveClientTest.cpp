/*
 * Tests ObserveClient, which posts JSON to the control plane's observe endpoints and writes one
 * hook activity-log entry per attempt. The fixture builds clients over a FakeHttpTransport and a
 * RecordingClock, so retry back-off is recorded on the clock instead of slept; other tests aim
 * clients at a local fixture server or a stalling server to exercise real sockets. The cases cover
 * each endpoint's path, headers and body, how a base URL is joined to an endpoint, how a status
 * chooses between returning, retrying and giving up, how replies are filled with defaults, that
 * calls which cannot be sent send and log nothing, and that the key is masked in the log. A second
 * fixture checks that the device key sent with steps and calls comes from one run of the registry
 * tool.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Hook/ControlPlane/ObserveClient.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Http/FakeHttpTransport.h"
#include "Platform/Tools/ToolTable.h"
#include "Shared/HardwareID.h"
#include "tests/support/ActivityEntries.h"
#include "tests/support/FakeAnswers.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/RecordingClock.h"
#include "tests/support/StallingServer.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace observe_client_test {
namespace {
using namespace std::chrono_literals;
using platform::FakeHttpAnswer;
using platform::FakeHttpTransport;
using testing::answer;
using testing::failure;
using Json = platform::json::Value;

// The one key every client here sends; the log tests search the log text for it to show it never
// appears unmasked.
constexpr const char* kKey = "sk-observe-SECRET-1234";

// Fixed tool name and output, so cases differ only by position; step(2) serializes as step_name
// Bash, position 2, output {command: ls}.
ObserveStep step(std::int64_t position) {
    return ObserveStep{"Bash", position, {{"command", "ls"}}};
}

class ObserveClientTest : public ::testing::Test {
protected:
    // Points ActivityLog at the Hook component, so entries() reads the same log the client writes.
    void SetUp() override { ActivityLog::setComponent(ActivityLog::Component::Hook); }

    // Every client gets the recording clock and a hardware UUID of HW-UUID, which reappears as
    // hardware_uuid in the steps and LLM-call bodies. Tests that pass a null transport still reach
    // the fixture server, as the first test shows.
    ObserveClient client(std::string apiUrl, platform::HttpTransport* http, std::string key = kKey,
                         std::string slug = "cfg-slug") {
        ObserveClient::Options options;
        options.transport.http = http;
        options.transport.clock = &clock_;
        options.hardwareUUID = [] { return std::string("HW-UUID"); };
        return ObserveClient(TervixHookConfig{std::move(apiUrl), std::move(key), std::move(slug), "allow"},
                             std::move(options));
    }
    // Clients from here share fake_, so answers pushed on it are consumed in call order across
    // every client built from this helper.
    ObserveClient fakeClient(std::string apiUrl = "https://cp.example.com", std::string key = kKey) {
        return client(std::move(apiUrl), &fake_, std::move(key));
    }
    // Parsed entries of the Hook activity log, in the order they were written.
    std::vector<Json> entries() const { return testing::activityEntries(ActivityLog::Component::Hook); }

    testing::Sandbox sandbox_;
    testing::RecordingClock clock_;
    // Declared after clock_ because it keeps a pointer to it, and members are constructed in
    // declaration order.
    FakeHttpTransport fake_{&clock_};
};

// Each call must produce exactly one POST carrying the key header, a JSON content type and exactly
// the listed body. The fixture server has no routes, so it answers 404; since a 404 is not
// retried, each case logs a single entry.
TEST_F(ObserveClientTest, EachEndpointGetsExactlyItsKeys) {
    testing::FixtureControlPlane server;
    // The trailing slashes must collapse so the request target is the bare endpoint path.
    const ObserveClient observe = client(server.baseUrl() + "///", nullptr);
    // With an empty configured slug and no slug argument, startRun leaves agent_slug out of the
    // body entirely.
    const ObserveClient noSlug = client(server.baseUrl(), nullptr, kKey, "");
    // The trailing empty fields are absent from the expected span JSON, so toJson drops them.
    ObserveSpan span{"Task", "agent", "ok", "t0", "t1", {{"agent_type", "general"}}, {}, {}, {}};

    // summary is the expected summary field of the log entry, or nullptr where none is logged;
    // only the steps and LLM-call endpoints log one.
    const struct {
        std::function<void()> call;
        const char* path;
        Json body;
        const char* summary;
    } cases[] = {
        {[&] { (void)observe.startDailyRun("team", "claude-code", ""); },
         "/api/v1/observe/runs/daily/",
         {{"agent_slug", "team"}, {"agent_type", "claude-code"}},
         nullptr},
        {[&] { (void)observe.startDailyRun("team", "claude-code", "2026-03-01"); },
         "/api/v1/observe/runs/daily/",
         {{"agent_slug", "team"}, {"agent_type", "claude-code"}, {"date", "2026-03-01"}},
         nullptr},
        {[&] {
             (void)observe.startRun("claude-code", "wf", Json::object(), {{"m", 1}}, "", "");
         },
         "/api/v1/observe/runs/start/",
         {{"agent_name", "claude-code"},
          {"workflow_name", "wf"},
          {"inputs", Json::object()},
          {"metadata", {{"m", 1}}},
          {"agent_slug", "cfg-slug"}},
         nullptr},
        {[&] {
             (void)observe.startRun("a", "wf", {{"i", "x"}}, Json::object(), "s-1", "arg-slug");
         },
         "/api/v1/observe/runs/start/",
         {{"agent_name", "a"},
          {"workflow_name", "wf"},
          {"inputs", {{"i", "x"}}},
          {"metadata", Json::object()},
          {"session_id", "s-1"},
          {"agent_slug", "arg-slug"}},
         nullptr},
        {[&] { (void)noSlug.startRun("a", "wf", Json::object(), Json::object(), "", ""); },
         "/api/v1/observe/runs/start/",
         {{"agent_name", "a"}, {"workflow_name", "wf"}, {"inputs", Json::object()}, {"metadata", Json::object()}},
         nullptr},
        {[&] { (void)observe.checkPolicy("a", "wf", "id", std::nullopt, "", ""); },
         "/api/v1/observe/policy-check/",
         {{"agent_name", "a"}, {"workflow_name", "wf"}, {"agent_id", "id"}},
         nullptr},
        {[&] { (void)observe.checkPolicy("a", "wf", "id", Json::object(), "", ""); },
         "/api/v1/observe/policy-check/",
         {{"agent_name", "a"}, {"workflow_name", "wf"}, {"agent_id", "id"}},
         nullptr},
        {[&] {
             (void)observe.checkPolicy("a", "wf", "id", Json{{"tool", "Bash"}}, "u", "g");
         },
         "/api/v1/observe/policy-check/",
         {{"agent_name", "a"},
          {"workflow_name", "wf"},
          {"agent_id", "id"},
          {"inputs", {{"tool", "Bash"}}},
          {"user_id", "u"},
          {"user_group", "g"}},
         nullptr},
        {[&] { (void)observe.recordSteps("run-1", {step(0)}); },
         "/api/v1/observe/runs/run-1/steps/",
         {{"steps", {{{"step_name", "Bash"}, {"position", 0}, {"output", {{"command", "ls"}}}}}},
          {"hardware_uuid", "HW-UUID"}},
         "1 step"},
        {[&] {
             (void)observe.recordSteps("run-1", {step(1), step(2)});
         },
         "/api/v1/observe/runs/run-1/steps/",
         {{"steps",
           {{{"step_name", "Bash"}, {"position", 1}, {"output", {{"command", "ls"}}}},
            {{"step_name", "Bash"}, {"position", 2}, {"output", {{"command", "ls"}}}}}},
          {"hardware_uuid", "HW-UUID"}},
         "2 steps"},
        {[&] {
             (void)observe.recordLLMCalls("run-1", {{"m", 10, 20, 0.5, "t", "p", "r", "ts"}});
         },
         "/api/v1/observe/runs/run-1/llm-calls/",
         {{"calls",
           {{{"model", "m"},
             {"tokens_in", 10},
             {"tokens_out", 20},
             {"cost", 0.5},
             {"task", "t"},
             {"prompt_preview", "p"},
             {"response_preview", "r"},
             {"timestamp", "ts"}}}},
          {"hardware_uuid", "HW-UUID"}},
         "1 call"},
        {[&] {
             (void)observe.completeRun("run-1", {{"ok", true}}, "success", "", {});
         },
         "/api/v1/observe/runs/run-1/complete/",
         {{"result", {{"ok", true}}}, {"status", "success"}, {"error", ""}, {"steps", Json::array()}},
         nullptr},
        {[&] {
             (void)observe.post(*ObserveClient::runPath("run-1", "spans"), {{"spans", {span.toJson()}}}, "");
         },
         "/api/v1/observe/runs/run-1/spans/",
         {{"spans",
           {{{"name", "Task"},
             {"kind", "agent"},
             {"status", "ok"},
             {"start_time", "t0"},
             {"end_time", "t1"},
             {"attributes", {{"agent_type", "general"}}}}}}},
         nullptr},
    };
    // The server's request list and the log file are reset before each call, so both counts of one
    // refer to this case alone.
    for (const auto& c : cases) {
        server.clear();
        std::remove(ActivityLog::path(ActivityLog::Component::Hook).c_str());
        c.call();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.path;
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, c.path);
        EXPECT_EQ(requests[0].header("X-Tvx-Key"), kKey);
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        // Parsed bodies are compared, so key order and spacing in the sent text do not matter.
        EXPECT_EQ(platform::json::parse(requests[0].body), c.body) << c.path << " got " << requests[0].body;
        const auto logged = entries();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0]["url"], server.baseUrl() + c.path);
        EXPECT_EQ(logged[0]["status"], 404);
        // An absent summary compares as a null Json, matching a nullptr expectation.
        EXPECT_EQ(logged[0].contains("summary") ? logged[0]["summary"] : Json(), c.summary ? Json(c.summary) : Json())
            << c.path;
    }
}

// A base URL with a path keeps that path; its trailing slash and the endpoint's leading slash join
// as one.
TEST_F(ObserveClientTest, TheBasePathIsKeptWithOneSlashBeforeTheEndpoint) {
    testing::FixtureControlPlane server;
    (void)client(server.baseUrl() + "/tenant/", nullptr).startDailyRun("s", "claude-code", "");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/tenant/api/v1/observe/runs/daily/");
}

// Each row scripts the fake's answers and expects the result, the back-off sleeps and one logged
// status per attempt. At most three attempts are made, with back-off sleeps of 1 s and then 2 s;
// status 0 marks an attempt that got no response.
TEST_F(ObserveClientTest, StatusDecidesBetweenResultRetryAndGivingUp) {
    struct Row {
        const char* name;
        std::vector<FakeHttpAnswer> script;
        bool result;
        std::vector<std::chrono::milliseconds> sleeps;
        std::vector<int> statuses;
    };
    // The delay of 40 s exceeds the 35 s per-attempt deadline, so every attempt ends without a
    // status.
    FakeHttpAnswer trickling = answer(200);
    trickling.delay = 40s;
    trickling.trickles = true;
    // The last row shows a 302 is retried rather than followed, while 299 counts as success.
    const Row rows[] = {
        {"404 ends at once", {answer(404, "nope")}, false, {}, {404}},
        {"503 three times", {answer(503), answer(503), answer(503)}, false, {1s, 2s}, {503, 503, 503}},
        {"refused, then 200", {failure("Connection refused"), answer(200)}, true, {1s}, {0, 200}},
        {"trickling past the deadline", {trickling, trickling, trickling}, false, {1s, 2s}, {0, 0, 0}},
        {"302 not followed is retried", {answer(302, ""), answer(299, "[1]")}, true, {1s}, {302, 299}},
    };
    for (const auto& row : rows) {
        // A fresh fake and clock per row keep one row's answers and sleeps out of the next.
        FakeHttpTransport fake(&clock_);
        testing::RecordingClock clock;
        for (const auto& a : row.script)
            fake.push(a);
        std::remove(ActivityLog::path(ActivityLog::Component::Hook).c_str());
        ObserveClient::Options options;
        options.transport.http = &fake;
        options.transport.clock = &clock;
        options.hardwareUUID = [] { return std::string(); };
        const ObserveClient observe(TervixHookConfig{"https://cp.example.com", kKey, "", "allow"}, options);

        // has_value is true only when an attempt ended with a success status.
        EXPECT_EQ(observe.recordSteps("r", {step(0)}).has_value(), row.result) << row.name;
        EXPECT_EQ(clock.sleeps(), row.sleeps) << row.name;
        const auto logged = entries();
        ASSERT_EQ(logged.size(), row.statuses.size()) << row.name;
        for (size_t i = 0; i < logged.size(); ++i) {
            EXPECT_EQ(logged[i]["status"], row.statuses[i]) << row.name;
            EXPECT_EQ(logged[i]["summary"], "1 step");
            EXPECT_EQ(logged[i]["method"], "POST");
        }
        // A connection failure logs zero bytes and the transport's error text; the successful
        // retry logs no error field.
        if (std::string(row.name) == "refused, then 200") {
            EXPECT_EQ(logged[0]["bytes"], 0);
            EXPECT_EQ(logged[0]["error"], "Connection refused");
            EXPECT_FALSE(logged[1].contains("error"));
        }
        // Running out the deadline is logged without an error field, unlike a refused connection.
        if (std::string(row.name) == "trickling past the deadline") {
            for (const auto& entry : logged)
                EXPECT_FALSE(entry.contains("error"));
            // Each attempt waits the request time-out plus five seconds.
            EXPECT_EQ(fake.requests()[0].deadline, 35s);
            EXPECT_EQ(fake.requests()[0].timeout, 30s);
        }
    }
}

// Answers are consumed one per call in the order pushed, so each call below reads the reply pushed
// in the same position.
TEST_F(ObserveClientTest, RepliesFillTheirRecordsWithDefaults) {
    fake_.push(answer(201, ""));
    fake_.push(answer(200, R"({"run_id":"r2"})"));
    fake_.push(
        answer(200, R"({"governance":{"action":"retry","reason":"why","retry_feedback":"fb","max_retries":2}})"));
    fake_.push(answer(200, R"({"governance":[1],"run_id":5})"));
    fake_.push(answer(200, R"({"reason":"r","metadata":[],"evaluations":[{"a":1},2]})"));
    fake_.push(answer(200, R"({"action":"deny","metadata":{"k":"v"},"evaluations":[{"a":1}]})"));
    fake_.push(answer(200, R"({"run_id":"d","created":"yes","date":"2026-01-02"})"));
    const ObserveClient observe = fakeClient();

    const auto started = observe.startRun("a", "wf", Json::object(), Json::object(), "", "");
    ASSERT_TRUE(started);
    // Concatenation checks all three fields are empty at once: the empty 201 reply still counts as
    // success.
    EXPECT_EQ(started->runId + started->workflowId + started->startedAt, "");

    const auto completed = observe.completeRun("asked", Json::object(), "success", "", {});
    ASSERT_TRUE(completed);
    // run_id from the reply wins; with no governance object, action defaults to allow and
    // maxRetries to 0.
    EXPECT_EQ(completed->runId, "r2");
    EXPECT_EQ(completed->action, "allow");
    EXPECT_EQ(completed->reason + completed->retryFeedback, "");
    EXPECT_EQ(completed->maxRetries, 0);
    const auto governed = observe.completeRun("asked", Json::object(), "success", "", {});
    // This reply has no run_id, so the run id passed in is kept.
    EXPECT_EQ(governed->runId, "asked");
    EXPECT_EQ(governed->action, "retry");
    EXPECT_EQ(governed->reason, "why");
    EXPECT_EQ(governed->retryFeedback, "fb");
    EXPECT_EQ(governed->maxRetries, 2);
    // A governance array and a numeric run_id are ignored as wrong types, leaving the passed id
    // and allow.
    const auto wrongTypes = observe.completeRun("asked", Json::object(), "success", "", {});
    EXPECT_EQ(wrongTypes->runId, "asked");
    EXPECT_EQ(wrongTypes->action, "allow");

    const auto policy = observe.checkPolicy("a", "wf", "id", std::nullopt, "", "");
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->action, "allow");
    EXPECT_EQ(policy->reason, "r");
    // A metadata array becomes an empty object, and an evaluations list mixing an object with a
    // number is dropped whole.
    EXPECT_EQ(policy->metadata, Json::object());
    EXPECT_TRUE(policy->evaluations.empty());
    const auto denied = observe.checkPolicy("a", "wf", "id", std::nullopt, "", "");
    EXPECT_EQ(denied->action, "deny");
    EXPECT_EQ(denied->metadata, (Json{{"k", "v"}}));
    // A list of only objects is kept, so exactly one evaluation arrives here.
    EXPECT_EQ(denied->evaluations.size(), 1u);

    const auto daily = observe.startDailyRun("s", "claude-code", "");
    EXPECT_EQ(daily->runId, "d");
    // A string where a boolean is expected reads as false.
    EXPECT_FALSE(daily->created);
    EXPECT_EQ(daily->date, "2026-01-02");
}

// Missing URL, missing key, a URL without a scheme, empty step or call lists, and run ids that are
// empty, dot segments or contain slash, query, fragment, percent or space are all rejected before
// any request.
TEST_F(ObserveClientTest, CallsThatCannotBeSentSendNothingAndLogNothing) {
    const ObserveClient noUrl = fakeClient("");
    const ObserveClient noKey = fakeClient("https://cp.example.com", "");
    const ObserveClient badUrl = fakeClient("cp.example.com");
    const ObserveClient observe = fakeClient();
    EXPECT_FALSE(noUrl.startDailyRun("s", "claude-code", ""));
    EXPECT_FALSE(noKey.checkPolicy("a", "w", "i", std::nullopt, "", ""));
    EXPECT_FALSE(badUrl.startRun("a", "w", Json::object(), Json::object(), "", ""));
    EXPECT_FALSE(observe.recordSteps("run-1", {}));
    EXPECT_FALSE(observe.recordLLMCalls("run-1", {}));
    for (const char* runId : {"a/b", "a?b", "a#b", "a%2F", ".", "..", "", "a b"}) {
        EXPECT_FALSE(observe.recordSteps(runId, {step(0)})) << runId;
        EXPECT_FALSE(observe.recordLLMCalls(runId, {ObserveLLMCall{}})) << runId;
        EXPECT_FALSE(observe.completeRun(runId, Json::object(), "success", "", {})) << runId;
    }
    EXPECT_TRUE(fake_.requests().empty());
    // Rejected calls do not even create the log file.
    EXPECT_FALSE(platform::fs::exists(ActivityLog::path(ActivityLog::Component::Hook)));
}

// Three logged attempts come from recordSteps and one time-out from the silent server; all four
// entries must keep the key hidden.
TEST_F(ObserveClientTest, TheKeyNeverReachesTheActivityLog) {
    // The transport error text repeats the key header, so the log must mask it as it writes the
    // entry.
    fake_.push(failure(std::string("proxy said: bad header X-Tvx-Key: ") + kKey));
    fake_.push(answer(500));
    fake_.push(answer(200));
    (void)fakeClient().recordSteps("r", {step(0)});
    testing::StallingServer silent(testing::StallingServer::Mode::Silent);
    ObserveClient::Options options;
    options.transport.clock = &clock_;
    options.transport.requestTimeout = 100ms;
    // The idle limit counts from the request's last write, which a loaded instrumented build may
    // reach late: the whole wait stays far beyond it, so the silence always ends as a time-out.
    options.transport.waitSlack = 30s;
    // One attempt means the silent server costs a single time-out entry.
    options.transport.attemptCount = 1;
    (void)ObserveClient(TervixHookConfig{silent.baseUrl(), kKey, "", "allow"}, options).startDailyRun("s", "c", "");

    const std::string log = testing::readFile(ActivityLog::path(ActivityLog::Component::Hook));
    EXPECT_EQ(entries().size(), 4u);
    EXPECT_EQ(log.find(kKey), std::string::npos) << log;
    EXPECT_NE(log.find("X-Tvx-Key: ***"), std::string::npos);
    EXPECT_NE(log.find(platform::kRequestTimedOutText), std::string::npos);
}

// A closed loopback port refuses three times, logging status 0 with an error each time; the
// trickling server keeps each attempt alive until its 1.2 s wait ends, logging status 0, zero
// bytes and no error.
TEST_F(ObserveClientTest, RealPeersRefusingAndTricklingAreRetriedThenGivenUp) {
    ObserveClient::Options options;
    options.transport.clock = &clock_;
    // The trickle's byte every 20 ms keeps the stretch without progress far below the timeout,
    // however loaded the machine: the attempts end at their wait, not with a transport error.
    options.transport.requestTimeout = 1s;
    options.transport.waitSlack = 200ms;
    options.hardwareUUID = [] { return std::string(); };

    const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    EXPECT_FALSE(ObserveClient(TervixHookConfig{refused, kKey, "", "allow"}, options).recordSteps("r", {step(0)}));
    testing::StallingServer trickle(testing::StallingServer::Mode::Trickle, 20ms);
    EXPECT_FALSE(
        ObserveClient(TervixHookConfig{trickle.baseUrl(), kKey, "", "allow"}, options).recordSteps("r", {step(0)}));

    const auto logged = entries();
    ASSERT_EQ(logged.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(logged[i]["status"], 0);
        EXPECT_TRUE(logged[i].contains("error"));
        EXPECT_EQ(logged[i + 3]["status"], 0);
        EXPECT_EQ(logged[i + 3]["bytes"], 0);
        EXPECT_FALSE(logged[i + 3].contains("error"));
    }
    // Both calls sleep on the shared fixture clock, so its record holds both back-off series in
    // order.
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s, 1s, 2s}));
}

}  // namespace
}  // namespace observe_client_test
}  // namespace tervix

namespace tervix {
namespace observe_client_test {
namespace {

// The device key comes from the registry tool: once per process, and "" when it is missing.
class ObserveDeviceKeyTest : public ::testing::Test {
protected:
    // Clears the once-per-process device key before and after, so no test sees another's cached
    // value.
    void SetUp() override { HardwareID::resetForTesting(); }
    void TearDown() override { HardwareID::resetForTesting(); }

    // Sends one steps request and one LLM-call request with default options and returns each
    // body's hardware_uuid, or absent when the field is missing.
    std::vector<std::string> sentKeys(const std::string& tool) {
        // The tool override lasts only until this function returns.
        platform::tools::ScopedToolOverride override(platform::tools::kIoreg, tool);
        testing::FixtureControlPlane server;
        const ObserveClient observe(TervixHookConfig{server.baseUrl(), "key", "", "allow"});
        (void)observe.recordSteps("r", {ObserveStep{"Bash", 0, Json::object()}});
        (void)observe.recordLLMCalls("r", {ObserveLLMCall{}});
        std::vector<std::string> keys;
        for (const auto& request : server.requests())
            keys.push_back(platform::json::parse(request.body)->value("hardware_uuid", "absent"));
        return keys;
    }

    testing::Sandbox sandbox_;
    testing::TempDir dir_;
};

// The stub appends a line to starts each time it runs; a single line after two requests proves one
// run served both.
TEST_F(ObserveDeviceKeyTest, StepsAndCallsShareOneRunOfTheTool) {
    const std::string stub = dir_ / "ioreg";
    testing::writeFile(stub, "#!/bin/sh\necho x >> '" + (dir_ / "starts") + "'\necho '\"IOPlatformUUID\" = \"K-1\"'\n");
    ::chmod(stub.c_str(), 0755);
    EXPECT_EQ(sentKeys(stub), (std::vector<std::string>{"K-1", "K-1"}));
    EXPECT_EQ(testing::readFile(dir_ / "starts"), "x\n");
}

// A missing tool sends an empty string rather than omitting the field, which would read as absent.
TEST_F(ObserveDeviceKeyTest, AMissingToolSendsAnEmptyKey) {
    EXPECT_EQ(sentKeys(dir_ / "missing"), (std::vector<std::string>{"", ""}));
}

}  // namespace
}  // namespace observe_client_test
}  // namespace tervix
