/*
 * Tests for EventRouter. Each test hands a hook event as JSON to EventRouter::route, along with an
 * ObserveClient wired to a FakeHttpTransport and a ManualClock. It then checks the requests sent,
 * in order, with their paths and bodies, and the SessionState that SessionStore leaves on disk.
 * The fake transport gives back pre-pushed answers in order, so each test pushes exactly as many
 * answers as the router is expected to request. The fixture's saved() seeds a state with
 * span_count 4, so the next step in those tests sits at position 4. The last two tests call the
 * static helpers summarizeToolInput, summarizeToolOutput and truncateJSON directly, without the
 * fixture.
 */
#include "Hook/Entry/EventRouter.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "Hook/Handlers/EventHandlers.h"
#include "Hook/Sessions/LLMCallDedupe.h"
#include "Hook/Sessions/SessionStore.h"
#include "Platform/Http/FakeHttpTransport.h"
#include "Platform/Time/Iso8601.h"
#include "tests/support/ActivityEntries.h"
#include "tests/support/FakeAnswers.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace event_router_test {
namespace {
using namespace std::chrono_literals;
using EventRouter::Outcome;
using platform::FakeHttpAnswer;
using testing::answer;
using Json = platform::json::Value;

constexpr const char* kUrl = "https://cp.example.com";
constexpr const char* kKey = "sk-router-key";

// Builds a 201 run answer whose workflow_id is "wf-" plus the run id. An empty startedAt lets
// tests check that the router falls back to the clock's time, and an empty runId stands for an
// answer that carries no run.
FakeHttpAnswer runAnswer(const std::string& runId, const std::string& startedAt = "") {
    return answer(201, platform::json::dumpCompact(
                           {{"run_id", runId}, {"workflow_id", "wf-" + runId}, {"started_at", startedAt}}));
}

// The day the router believes it is, fixed so dates and time stamps are known; close to the
// real time so the state files it writes are never taken for stale ones.
platform::TimePoint fixedNow() {
    // For example, a real time of 14:47 floors to 14:00, so the router sees 14:30:15.250; the
    // non-zero milliseconds show up in every formatted time stamp.
    return std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now()) + 30min + 15s + 250ms;
}

// Fixture sharing one sandbox, one manual clock and one fake transport, so every client made in a
// test sends through the same recorded request list.
class EventRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ActivityLog::setComponent(ActivityLog::Component::Hook);
        // The clock starts at fixedNow and only moves when a test sets it or the transport waits,
        // so now() matches the time stamps the router writes.
        clock_.set(fixedNow());
    }

    // A configured client by default; a non-empty slug switches the router to the agent's daily
    // run. The hardware UUID is fixed to HW-1 so request bodies can be compared exactly.
    ObserveClient client(std::string slug = "", std::string url = kUrl, std::string key = kKey) {
        ObserveClient::Options options;
        options.transport.http = &http_;
        options.transport.clock = &clock_;
        options.hardwareUUID = [] { return std::string("HW-1"); };
        return ObserveClient(TervixHookConfig{std::move(url), std::move(key), std::move(slug), "allow"},
                             std::move(options));
    }
    // Empty URL, key and slug; the tests below show that the router then sends nothing and opens
    // no session.
    ObserveClient unconfigured() { return client("", "", ""); }

    std::vector<platform::HttpRequest> requests() const { return http_.requests(); }
    static std::string pathOf(const platform::HttpRequest& request) {
        // Strips the kUrl prefix, so this only works for requests sent to the configured URL.
        return request.url.substr(std::string_view(kUrl).size());
    }
    static Json bodyOf(const platform::HttpRequest& request) {
        // An empty or unparsable body becomes a default Json, so a bad body fails the comparison
        // instead of throwing.
        return platform::json::parse(request.body).value_or(Json());
    }
    std::string now() { return platform::iso8601::withMilliseconds(clock_.now()); }
    // The state folder inside the sandbox where SessionStore writes one file per session id.
    std::string stateDir() const { return sandbox_.hostPath("/tmp/tervix-cc"); }

    // A state written as an earlier run would have left it.
    SessionState saved(std::string id, std::string run, std::string cwd = "/repo") {
        SessionState state;
        state.session_id = std::move(id);
        state.run_id = std::move(run);
        state.workflow_id = "wf-old";
        state.started_at = now();
        state.cwd = std::move(cwd);
        // With four spans already counted, the next step this session sends is at position 4 and
        // the stored count becomes 5.
        state.span_count = 4;
        // EXPECT rather than ASSERT, because this helper returns a value and gtest's ASSERT macros
        // can only be used in functions returning void.
        EXPECT_TRUE(SessionStore::save(state));
        return state;
    }

    testing::Sandbox sandbox_;
    platform::ManualClock clock_;
    // The transport shares the manual clock, so its retry waits move the clock; the failure test
    // measures exactly 3 s this way.
    platform::FakeHttpTransport http_{&clock_};
};

// A first SessionStart opens a run, sends the start step at position 0, and saves a span count of
// 1.
TEST_F(EventRouterTest, SessionStartOpensAPerSessionRunAndReportsTheStart) {
    http_.push(runAnswer("run-1", "2026-01-02T03:04:05.000Z"));
    http_.push(answer(200));
    const Json event = {{"hook_event_name", "SessionStart"},
                        {"session_id", "s-1"},
                        {"cwd", "/repo"},
                        {"model", "opus"},
                        {"source", "resume"},
                        {"permission_mode", "plan"}};
    // Two answers are consumed: the 201 opening the run and the 200 accepting the step.
    EXPECT_EQ(EventRouter::route(event, client()), Outcome::proceed());

    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(pathOf(sent[0]), "/api/v1/observe/runs/start/");
    // The event's source "resume" names the workflow "session:resume"; model and permission_mode
    // go into the metadata, not the inputs.
    EXPECT_EQ(bodyOf(sent[0]),
              (Json{{"agent_name", "claude-code"},
                    {"workflow_name", "session:resume"},
                    {"inputs", {{"cwd", "/repo"}, {"source", "resume"}}},
                    {"metadata", {{"source", "claude_code"}, {"model", "opus"}, {"permission_mode", "plan"}}},
                    {"session_id", "s-1"}}));
    EXPECT_EQ(pathOf(sent[1]), "/api/v1/observe/runs/run-1/steps/");
    // hardware_uuid appears both inside the step's output and at the top level of the steps body.
    EXPECT_EQ(bodyOf(sent[1]), (Json{{"steps",
                                      {{{"step_name", "hook:session_start"},
                                        {"position", 0},
                                        {"output",
                                         {{"kind", "session_start"},
                                          {"source", "resume"},
                                          {"session_id", "s-1"},
                                          {"timestamp", now()},
                                          {"hardware_uuid", "HW-1"},
                                          {"cwd", "/repo"},
                                          {"model", "opus"},
                                          {"is_cowork", false}}}}}},
                                     {"hardware_uuid", "HW-1"}}));

    const auto state = SessionStore::load("s-1");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->run_id, "run-1");
    EXPECT_EQ(state->workflow_id, "wf-run-1");
    // The start time is taken from the run answer rather than from the clock.
    EXPECT_EQ(state->started_at, "2026-01-02T03:04:05.000Z");
    EXPECT_EQ(state->span_count, 1);
    EXPECT_FALSE(state->is_daily_session);

    // The same session starting again keeps its run and sends nothing.
    EXPECT_EQ(EventRouter::route(event, client()), Outcome::proceed());
    EXPECT_EQ(requests().size(), 2u);
}

// With a slug, the first request goes to the daily endpoint instead of runs/start.
TEST_F(EventRouterTest, ASlugAsksForTheDailyRunAndFallsBackToASessionRun) {
    const Json event = {{"hook_event_name", "SessionStart"}, {"session_id", "daily"}};
    http_.push(runAnswer("day-1"));
    http_.push(answer(200));
    (void)EventRouter::route(event, client("team"));
    auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(pathOf(sent[0]), "/api/v1/observe/runs/daily/");
    // The daily request carries only the slug and agent type, with none of the event's fields.
    EXPECT_EQ(bodyOf(sent[0]), (Json{{"agent_slug", "team"}, {"agent_type", "claude-code"}}));
    EXPECT_EQ(pathOf(sent[1]), "/api/v1/observe/runs/day-1/steps/");
    auto state = SessionStore::load("daily");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->is_daily_session);
    // The run's start time was empty, so the session's is now.
    EXPECT_EQ(state->started_at, now());

    const Json other = {{"hook_event_name", "SessionStart"}, {"session_id", "fallback"}};
    // A daily answer with an empty run id makes the router open a session run instead. That run
    // still carries the slug, and since the event has no source, its workflow name uses "startup".
    http_.push(runAnswer(""));
    http_.push(runAnswer("run-2"));
    http_.push(answer(200));
    (void)EventRouter::route(other, client("team"));
    sent = requests();
    // Two earlier requests, then daily, start and step: five in all.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(pathOf(sent[2]), "/api/v1/observe/runs/daily/");
    EXPECT_EQ(pathOf(sent[3]), "/api/v1/observe/runs/start/");
    EXPECT_EQ(bodyOf(sent[3])["agent_slug"], "team");
    EXPECT_EQ(bodyOf(sent[3])["workflow_name"], "session:startup");
    state = SessionStore::load("fallback");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->run_id, "run-2");
    EXPECT_FALSE(state->is_daily_session);
}

// A non-start event for an unknown session first opens the session, as if a SessionStart had come,
// then sends its own step after the start step.
TEST_F(EventRouterTest, AnEventBeforeAnyStartOpensTheSessionThenSendsItsOwnStep) {
    http_.push(runAnswer("run-1"));
    http_.push(answer(200));
    http_.push(answer(200));
    const Json event = {
        {"hook_event_name", "UserPromptSubmit"}, {"session_id", "lazy"}, {"prompt", "hi"}, {"cwd", "/w"}};
    EXPECT_EQ(EventRouter::route(event, client()), Outcome::proceed());
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(bodyOf(sent[0])["workflow_name"], "session:startup");
    // The missing source defaults to "startup" in both the workflow name and the inputs.
    EXPECT_EQ(bodyOf(sent[0])["inputs"], (Json{{"cwd", "/w"}, {"source", "startup"}}));
    EXPECT_EQ(bodyOf(sent[1])["steps"][0]["step_name"], "hook:session_start");
    EXPECT_EQ(bodyOf(sent[1])["steps"][0]["position"], 0);
    EXPECT_EQ(bodyOf(sent[2])["steps"][0]["step_name"], "hook:user_prompt");
    EXPECT_EQ(bodyOf(sent[2])["steps"][0]["position"], 1);
    // Two spans: the implicit start step at position 0 and the prompt step at position 1.
    EXPECT_EQ(SessionStore::load("lazy")->span_count, 2);
}

TEST_F(EventRouterTest, GenericEventsCarryTheirListedKeysOrEverythingForUnknownNames) {
    struct Case {
        Json event;
        std::string stepName;
        Json payload;  // the output's keys besides the fixed ones
        std::string source = "hook";
    };
    // Known names keep only their listed keys, so cwd and transcript_path are dropped.
    // InstructionsLoaded's own source replaces "hook". Any other name, including a wrong-case one,
    // is named "hook:unknown:" plus the name and keeps every key except transcript_path. A missing
    // or non-string name leaves the suffix empty.
    const Case cases[] = {
        {{{"hook_event_name", "UserPromptSubmit"}, {"prompt", "fix it"}, {"cwd", "/r"}},
         "hook:user_prompt",
         {{"prompt", "fix it"}}},
        {{{"hook_event_name", "Notification"}, {"message", "m"}, {"transcript_path", "/t"}},
         "hook:notification",
         {{"message", "m"}}},
        {{{"hook_event_name", "InstructionsLoaded"}, {"source", "project"}, {"file_path", "/r/A.md"}},
         "hook:instructions_loaded",
         {{"file_path", "/r/A.md"}},
         "project"},
        {{{"hook_event_name", "PostCompact"}, {"pre_tokens", 9}, {"post_tokens", Json::array({1})}},
         "hook:post_compact",
         {{"pre_tokens", 9}, {"post_tokens", Json::array({1})}}},
        {{{"hook_event_name", "SomethingNew"}, {"x", 1}, {"transcript_path", "/t"}, {"prompt", "p"}},
         "hook:unknown:SomethingNew",
         {{"x", 1}, {"prompt", "p"}}},
        {{{"hook_event_name", "pretooluse"}, {"tool_name", "Bash"}},
         "hook:unknown:pretooluse",
         {{"tool_name", "Bash"}}},
        {{{"x", 1}, {"transcript_path", "/t"}}, "hook:unknown:", {{"x", 1}}},
        {{{"hook_event_name", 7}, {"y", true}}, "hook:unknown:", {{"y", true}}},
    };
    saved("g", "run-g");
    // Starts at 4 because saved() recorded four spans; each case's step must take the next
    // position.
    std::int64_t position = 4;
    for (const auto& c : cases) {
        Json event = c.event;
        // Every case targets the seeded session, so no run is opened and each case costs exactly
        // one request.
        event["session_id"] = "g";
        http_.push(answer(200));
        EXPECT_EQ(EventRouter::route(event, client()), Outcome::proceed());
        const auto sent = requests();
        ASSERT_FALSE(sent.empty());
        const Json step = bodyOf(sent.back())["steps"][0];
        EXPECT_EQ(pathOf(sent.back()), "/api/v1/observe/runs/run-g/steps/");
        EXPECT_EQ(step["step_name"], c.stepName);
        EXPECT_EQ(step["position"], position++);
        // substr(5) drops the "hook:" prefix, so "hook:unknown:SomethingNew" gives kind
        // "unknown:SomethingNew".
        Json expected = {{"kind", c.stepName.substr(5)},
                         {"source", c.source},
                         {"session_id", "g"},
                         {"timestamp", now()},
                         {"hardware_uuid", "HW-1"}};
        for (const auto& [key, value] : c.payload.items())
            expected[key] = value;
        EXPECT_EQ(step["output"], expected) << c.stepName;
    }
    EXPECT_EQ(requests().size(), std::size(cases));
    // Eight cases starting at position 4 leave position at 12, which must match the stored count.
    EXPECT_EQ(SessionStore::load("g")->span_count, position);
}

// Session b shares cwd /shared with the saved session a, which makes a a cowork peer.
TEST_F(EventRouterTest, AnUnconfiguredHookOpensNothingButStillMarksACoworkPeer) {
    const SessionState peer = saved("a", "run-a", "/shared");
    for (const char* name : {"SessionStart", "UserPromptSubmit", "Notification", "SomethingNew"}) {
        const Json event = {{"hook_event_name", name}, {"session_id", "b"}, {"cwd", "/shared"}};
        EXPECT_EQ(EventRouter::route(event, unconfigured()), Outcome::proceed());
    }
    EXPECT_TRUE(requests().empty());
    // None of the four event kinds created a state for b, started or lazily opened.
    EXPECT_FALSE(SessionStore::load("b"));
    const auto marked = SessionStore::load("a");
    ASSERT_TRUE(marked);
    // The peer is marked cowork with its own id as the shared id, without any change to its span
    // count.
    EXPECT_TRUE(marked->is_cowork);
    EXPECT_EQ(marked->cowork_session_id, "a");
    EXPECT_EQ(marked->span_count, peer.span_count);

    // A session with a run but an unconfigured hook sends nothing and keeps its position.
    const Json event = {{"hook_event_name", "UserPromptSubmit"}, {"session_id", "a"}, {"prompt", "p"}};
    (void)EventRouter::route(event, unconfigured());
    EXPECT_TRUE(requests().empty());
    // The whole state compares equal, so an event for a session that already has a run changes
    // nothing when the hook is unconfigured.
    EXPECT_EQ(SessionStore::load("a"), marked);
}

TEST_F(EventRouterTest, CoworkSessionsShareTheFirstSessionsId) {
    saved("a", "run-a", "/shared");
    http_.push(runAnswer("run-b"));
    http_.push(answer(200));
    (void)EventRouter::route({{"hook_event_name", "SessionStart"}, {"session_id", "b"}, {"cwd", "/shared"}}, client());
    auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    // Fields the event lacks are sent as empty strings. The cowork fields point to a's session id
    // and a's run.
    EXPECT_EQ(bodyOf(sent[0])["metadata"], (Json{{"source", "claude_code"},
                                                 {"model", ""},
                                                 {"permission_mode", ""},
                                                 {"is_cowork", true},
                                                 {"cowork_session_id", "a"},
                                                 {"cowork_parent_run_id", "run-a"}}));
    EXPECT_EQ(bodyOf(sent[1])["steps"][0]["output"]["is_cowork"], true);
    const auto a = SessionStore::load("a");
    const auto b = SessionStore::load("b");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->is_cowork && b->is_cowork);
    EXPECT_EQ(a->cowork_session_id, "a");
    EXPECT_EQ(b->cowork_session_id, "a");

    // A third session: whichever peer is found, the Cowork id is a's, and no peer is rewritten.
    struct stat before[2];
    ASSERT_EQ(::stat(SessionStore::statePath("a").c_str(), &before[0]), 0);
    ASSERT_EQ(::stat(SessionStore::statePath("b").c_str(), &before[1]), 0);
    http_.push(runAnswer("run-c"));
    http_.push(answer(200));
    (void)EventRouter::route({{"hook_event_name", "SessionStart"}, {"session_id", "c"}, {"cwd", "/shared"}}, client());
    sent = requests();
    ASSERT_EQ(sent.size(), 4u);
    // Whether c finds a or b as its peer, b already names a as the shared id, so c gets "a" either
    // way.
    EXPECT_EQ(bodyOf(sent[2])["metadata"]["cowork_session_id"], "a");
    EXPECT_EQ(SessionStore::load("c")->cowork_session_id, "a");
    struct stat after[2];
    ASSERT_EQ(::stat(SessionStore::statePath("a").c_str(), &after[0]), 0);
    ASSERT_EQ(::stat(SessionStore::statePath("b").c_str(), &after[1]), 0);
    EXPECT_EQ(after[0].st_ino, before[0].st_ino);
    EXPECT_EQ(after[1].st_ino, before[1].st_ino);
}

TEST_F(EventRouterTest, ADailySessionMovesToTheNewDaysRunBeforeItsStep) {
    // Started one minute before midnight UTC, seen one minute after it.
    const auto midnight = std::chrono::floor<std::chrono::days>(clock_.now());
    // The saved start is one minute before midnight UTC and the clock is one minute after, so the
    // two fall on different UTC days and the daily run must be fetched again.
    clock_.set(midnight + 1min);
    SessionState old = saved("d", "day-old");
    old.started_at = platform::iso8601::withMilliseconds(midnight - 1min);
    old.is_daily_session = true;
    ASSERT_TRUE(SessionStore::save(old));

    const std::string newStart = platform::iso8601::withMilliseconds(midnight + 30s);
    // Three answers: the daily run, the rollover step on the old run, and the notification's own
    // step on the new run.
    http_.push(runAnswer("day-new", newStart));
    http_.push(answer(200));
    http_.push(answer(200));
    (void)EventRouter::route({{"hook_event_name", "Notification"}, {"session_id", "d"}, {"message", "m"}},
                             client("team"));
    const auto sent = requests();
    // The agent's run of the day is never completed by a session.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(pathOf(sent[0]), "/api/v1/observe/runs/daily/");
    EXPECT_EQ(pathOf(sent[1]), "/api/v1/observe/runs/day-old/steps/");
    // The rollover step goes to the old run at the session's next position and records both run
    // ids, the old start time and the current time.
    EXPECT_EQ(bodyOf(sent[1])["steps"][0], (Json{{"step_name", "hook:daily_run_rollover"},
                                                 {"position", 4},
                                                 {"output",
                                                  {{"kind", "daily_run_rollover"},
                                                   {"source", "hook"},
                                                   {"session_id", "d"},
                                                   {"old_run_id", "day-old"},
                                                   {"new_run_id", "day-new"},
                                                   {"old_started_at", old.started_at},
                                                   {"rolled_at", now()}}}}));
    EXPECT_EQ(pathOf(sent[2]), "/api/v1/observe/runs/day-new/steps/");
    // The event's step on the new run also uses position 4, and the stored count ends at 5, so the
    // rollover step does not use up a position.
    EXPECT_EQ(bodyOf(sent[2])["steps"][0]["position"], 4);
    const auto state = SessionStore::load("d");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->run_id, "day-new");
    EXPECT_EQ(state->workflow_id, "wf-day-new");
    EXPECT_EQ(state->started_at, newStart);
    EXPECT_TRUE(state->is_daily_session);
    EXPECT_EQ(state->span_count, 5);
}

TEST_F(EventRouterTest, ARunOfTheSessionsOwnIsCompletedWhenTheSessionMovesToTheDailyRun) {
    const auto midnight = std::chrono::floor<std::chrono::days>(clock_.now());
    clock_.set(midnight + 1min);
    SessionState old = saved("p", "sess-old");
    old.started_at = platform::iso8601::withMilliseconds(midnight - 1h);
    old.is_cowork = true;
    old.cowork_session_id = "cw";
    ASSERT_TRUE(SessionStore::save(old));
    // Message ids already reported under the session's own run, which is about to be completed.
    LLMCallDedupe::save("sess-old", {"msg-1", "msg-2"});

    http_.push(runAnswer("day-new", now()));
    // The three 200s cover the rollover step, the completion of the old run, and the prompt's step
    // on the daily run.
    for (int i = 0; i < 3; ++i)
        http_.push(answer(200));
    (void)EventRouter::route({{"hook_event_name", "UserPromptSubmit"}, {"session_id", "p"}}, client("team"));
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(pathOf(sent[1]), "/api/v1/observe/runs/sess-old/steps/");
    EXPECT_EQ(pathOf(sent[2]), "/api/v1/observe/runs/sess-old/complete/");
    // The completion reports success with empty steps, and the result carries the session's cowork
    // fields.
    EXPECT_EQ(bodyOf(sent[2]), (Json{{"result", {{"is_cowork", true}, {"cowork_session_id", "cw"}}},
                                     {"status", "success"},
                                     {"error", ""},
                                     {"steps", Json::array()}}));
    EXPECT_EQ(pathOf(sent[3]), "/api/v1/observe/runs/day-new/steps/");
    const auto state = SessionStore::load("p");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->run_id, "day-new");
    EXPECT_TRUE(state->is_daily_session);
    // Calls the completed run reported are not reported again to the daily run.
    EXPECT_EQ(state->recorded_llm_ids, (std::vector<std::string>{"msg-1", "msg-2"}));

    // Once daily, the next day's move completes nothing.
    clock_.set(midnight + 24h + 1min);
    http_.push(runAnswer("day-next", now()));
    http_.push(answer(200));
    http_.push(answer(200));
    (void)EventRouter::route({{"hook_event_name", "UserPromptSubmit"}, {"session_id", "p"}}, client("team"));
    // Checks only the requests from this second route, which start at index 4.
    for (std::size_t i = 4; i < requests().size(); ++i)
        EXPECT_FALSE(pathOf(requests()[i]).ends_with("/complete/")) << pathOf(requests()[i]);
    EXPECT_EQ(SessionStore::load("p")->run_id, "day-next");
}

TEST_F(EventRouterTest, AnUnchangedDailyRunChangesNothingAndIsAskedForAgain) {
    SessionState old = saved("d", "day-1");
    old.started_at = "";  // no start time counts as another day
    ASSERT_TRUE(SessionStore::save(old));
    const Json event = {{"hook_event_name", "UserPromptSubmit"}, {"session_id", "d"}};

    // Loading asks once, the step asks again before it is sent.
    for (int i = 0; i < 2; ++i)
        http_.push(runAnswer("day-1"));
    http_.push(answer(200));
    (void)EventRouter::route(event, client("team"));
    auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(pathOf(sent[0]), "/api/v1/observe/runs/daily/");
    EXPECT_EQ(pathOf(sent[1]), "/api/v1/observe/runs/daily/");
    EXPECT_EQ(pathOf(sent[2]), "/api/v1/observe/runs/day-1/steps/");
    auto state = SessionStore::load("d");
    EXPECT_EQ(state->started_at, "");
    // The run is the same, so the empty start time is kept, and only the step's span is added,
    // from 4 to 5.
    EXPECT_EQ(state->span_count, 5);

    // The next event asks again.
    http_.push(runAnswer("day-1"));
    http_.push(runAnswer("day-1"));
    http_.push(answer(200));
    (void)EventRouter::route(event, client("team"));
    sent = requests();
    // Three more requests, the same pattern as the first event: daily, daily, step.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(pathOf(sent[3]), "/api/v1/observe/runs/daily/");

    // Without a slug the date is not looked at.
    http_.push(answer(200));
    (void)EventRouter::route(event, client());
    sent = requests();
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(pathOf(sent[6]), "/api/v1/observe/runs/day-1/steps/");
}

// A 404 on the step is neither retried nor a reason to give back the position: the count still
// goes from 4 to 5.
TEST_F(EventRouterTest, AFailedStepStillTakesItsPosition) {
    saved("f", "run-f");
    http_.push(answer(404));
    (void)EventRouter::route({{"hook_event_name", "UserPromptSubmit"}, {"session_id", "f"}}, client());
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(SessionStore::load("f")->span_count, 5);
}

TEST_F(EventRouterTest, ControlPlaneFailuresOpenNoSession) {
    const Json event = {{"hook_event_name", "SessionStart"}, {"session_id", "x"}};
    // 503 twice, then a 201 without a body: three attempts 1 s and 2 s apart and no run id.
    http_.push(answer(503));
    http_.push(answer(503));
    http_.push(answer(201, ""));
    const auto start = clock_.now();
    (void)EventRouter::route(event, client());
    EXPECT_EQ(requests().size(), 3u);
    // Two waits of 1 s and 2 s between the three attempts add up to the 3 s the manual clock
    // moved.
    EXPECT_EQ(clock_.now() - start, 3s);
    EXPECT_FALSE(SessionStore::load("x"));

    // A 404 is not retried.
    http_.push(answer(404));
    (void)EventRouter::route(event, client());
    EXPECT_EQ(requests().size(), 4u);
    EXPECT_FALSE(SessionStore::load("x"));
    // Neither the state nor its file may exist after a failed open.
    EXPECT_FALSE(std::filesystem::exists(SessionStore::statePath("x")));
}

TEST_F(EventRouterTest, SessionIdsThatCouldLeaveTheStateFolderAreIgnored) {
    saved("victim", "run-v");
    const std::string outside = sandbox_.hostPath("/tmp") + "/x.json";
    testing::writeFile(outside, "keep");
    // Covers the root, dot paths, a parent path, a nested path and an id with an embedded NUL,
    // built with an explicit length of 3 so the NUL is kept.
    for (const std::string& id : std::vector<std::string>{"/", "..", ".", "../x", "a/b", std::string("a\0b", 3)}) {
        for (const char* name : {"SessionStart", "UserPromptSubmit"}) {
            const Json event = {{"hook_event_name", name}, {"session_id", id}};
            EXPECT_EQ(EventRouter::route(event, client()), Outcome::proceed());
        }
    }
    // Both event kinds reject these ids before any run is opened, so no request is sent.
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(testing::readFile(outside), "keep");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(stateDir()))
        names.push_back(entry.path().filename().string());
    // The seeded file is the only entry in the state folder; a file written outside it would have
    // changed the keep file.
    EXPECT_EQ(names, std::vector<std::string>{"victim.json"});
}

// Guard decisions become steps named after their action. Unlike event steps, the output has no
// hardware_uuid.
TEST_F(EventRouterTest, GuardDecisionsAreStepsWithoutTheDeviceKey) {
    SessionState state = saved("g", "run-g");
    http_.push(answer(200));
    EventRouter::emitGuardDecision(state, "Bash", "deny", {"no rm"}, "blocked_commands", client());
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(bodyOf(requests()[0])["steps"][0], (Json{{"step_name", "hook:guard_decision:deny"},
                                                       {"position", 4},
                                                       {"output",
                                                        {{"kind", "guard_decision"},
                                                         {"source", "hook"},
                                                         {"session_id", "g"},
                                                         {"tool_name", "Bash"},
                                                         {"action", "deny"},
                                                         {"violations", {"no rm"}},
                                                         {"rule", "blocked_commands"},
                                                         {"timestamp", now()}}}}));
    // The passed state is updated in memory and on disk, both moving from 4 to 5.
    EXPECT_EQ(state.span_count, 5);
    EXPECT_EQ(SessionStore::load("g")->span_count, 5);

    // With an unconfigured client nothing is sent and the in-memory count stays put.
    EventRouter::emitGuardDecision(state, "Bash", "deny", {}, "r", unconfigured());
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(state.span_count, 5);
}

TEST(ToolSummaries, EachToolIsSummarisedByItsOwnKeys) {
    const std::string longCommand(250, 'c');
    // Bash uses its command cut to 200 characters, and a non-string command gives an empty string.
    // Grep appends " in " and the path, and Task prefixes the subagent type in brackets. Other
    // tool names, including the lower-case bash, give one key=value entry: here key a rather than
    // b, with the value cut to 100 characters and non-string values written as compact JSON.
    const struct {
        std::string tool;
        Json input;
        std::string expected;
    } cases[] = {
        {"Bash", Json::object(), ""},
        {"Bash", {{"command", longCommand}}, std::string(200, 'c')},
        {"Bash", {{"command", 5}}, ""},
        {"Read", {{"file_path", "/a"}}, "/a"},
        {"Edit", {{"file_path", "/b"}, {"old", "x"}}, "/b"},
        {"Grep", {{"pattern", "foo"}}, "foo"},
        {"Grep", {{"pattern", "foo"}, {"path", "src"}}, "foo in src"},
        {"Glob", {{"pattern", "*.c"}}, "*.c"},
        {"WebSearch", {{"query", "q"}}, "q"},
        {"WebFetch", {{"url", "https://x/y"}}, "https://x/y"},
        {"Task", {{"description", "check"}}, "check"},
        {"Task", {{"description", "check"}, {"subagent_type", "reviewer"}}, "[reviewer] check"},
        {"bash", {{"command", "ls"}}, "command=ls"},
        {"mcp__x__y", {{"b", 2}, {"a", std::string(150, 'v')}}, "a=" + std::string(100, 'v')},
        {"mcp__x__y", {{"n", {{"k", true}}}}, R"(n={"k":true})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EventRouter::summarizeToolInput(c.tool, c.input), c.expected) << c.tool << " " << c.input;

    // A string content is cut to 200 characters. An empty content with a filePath gives "file:"
    // plus the path, and anything else gives an empty string.
    const struct {
        Json response;
        std::string expected;
    } outputs[] = {
        {Json::object(), ""},
        {{{"content", ""}, {"filePath", "a.txt"}}, "file:a.txt"},
        {{{"content", std::string(300, 'x')}}, std::string(200, 'x')},
        {{{"content", 3}, {"filePath", ""}}, ""},
        {{{"other", "x"}}, ""},
    };
    for (const auto& c : outputs)
        EXPECT_EQ(EventRouter::summarizeToolOutput("Any", c.response), c.expected) << c.response;
}

// truncateJSON counts user-visible characters, not bytes or code points, so a flag, a joined
// family or a letter with a combining accent counts as one and is never split.
TEST(ToolSummaries, CutsKeepWholeCharactersAndValidText) {
    const std::string flag = "\U0001F1FA\U0001F1F8";                          // one flag, two code points
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one ZWJ sequence
    const std::string accented = "e\u0301";                                   // e and a combining accent
    // With a limit of 4, three letters plus the whole flag are kept and the trailing b is dropped.
    EXPECT_EQ(EventRouter::truncateJSON(std::string(3, 'a') + flag + "b", 4), "aaa" + flag);
    EXPECT_EQ(EventRouter::truncateJSON("a" + family + "bc", 2), "a" + family);
    EXPECT_EQ(EventRouter::truncateJSON(accented + accented, 1), accented);
    // A limit of 1 keeps the first character whole instead of cutting inside its bytes.
    EXPECT_EQ(EventRouter::truncateJSON("ü✓", 1), "ü");
    // The Bash limit of 200 counts the same way: 199 letters plus the flag make 200, and the tail
    // is dropped.
    EXPECT_EQ(EventRouter::summarizeToolInput("Bash", {{"command", std::string(199, 'x') + flag + "tail"}}),
              std::string(199, 'x') + flag);

    const Json nested = {{"n", 1}, {"b", false}, {"z", nullptr}, {"s", "abcdef"}, {"o", {{"a", {"xyz", 2}}}}};
    // Strings are cut at every depth, including inside arrays within objects, while numbers,
    // booleans and null are left unchanged.
    EXPECT_EQ(EventRouter::truncateJSON(nested, 2),
              (Json{{"n", 1}, {"b", false}, {"z", nullptr}, {"s", "ab"}, {"o", {{"a", {"xy", 2}}}}}));

    Json many = Json::array();
    for (int i = 0; i < 60; ++i)
        many.push_back(std::string(3000, 'k'));
    const Json cut = EventRouter::truncateJSON(many, 2000);
    // Arrays are capped at 50 items, and each kept string is cut to the limit.
    ASSERT_EQ(cut.size(), 50u);
    for (const auto& item : cut)
        EXPECT_EQ(item.get<std::string>().size(), 2000u);
    // A short array of numbers comes back unchanged.
    EXPECT_EQ(EventRouter::truncateJSON(Json::array({1, 2}), 2000), Json::array({1, 2}));
}

}  // namespace
}  // namespace event_router_test
}  // namespace tervix
