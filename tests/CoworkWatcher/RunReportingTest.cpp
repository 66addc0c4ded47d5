/*
 * Tests the static helpers of RunReporting on top of ObserveFixture. ensureRunStarted chooses
 * between joining the daily run and starting a per-session run, then writes the run fields into a
 * cursor-entry state. stepNameForEvent names a step from the event kind, appendEventToRun posts
 * the step and then any model call or completion it implies, and todayDateUTC reads the date from
 * the clock. Each case builds events with a fixed timestamp and session, starts from freshState,
 * and checks the bodies the fixture server recorded along with the state left behind. Looped cases
 * clear the server first, so each reads only its own requests.
 */
#include "CoworkWatcher/RunReporting.h"

#include <gtest/gtest.h>
#include <optional>

#include "tests/CoworkWatcher/ObserveFixture.h"

namespace tervix::coworkwatcher::run_reporting_test {
using namespace fixtures;
namespace {

// The session defaults to sess-1; an empty string stands for an event without a session id. The
// timestamp is the same for every event.
CoworkEvent event(std::string kind, Json payload = Json::object(), std::string session = "sess-1") {
    return CoworkEvent{std::move(kind), std::move(session), "2026-12-14T22:59:00.000Z", std::move(payload),
                       Json::object()};
}

// A cursor entry before any run: null run and workflow ids, offset and step position at zero.
Json freshState() {
    return {{"offset", 0}, {"run_id", nullptr}, {"workflow_id", nullptr}, {"step_position", 0}};
}

class RunReportingTest : public ObserveFixture {};

// The fixture clock starts one hour before UTC midnight, so one hour on moves the date to the next
// day whatever the local time zone.
TEST_F(RunReportingTest, TodayIsTheUtcDateWhateverTheLocale) {
    EXPECT_EQ(RunReporting::todayDateUTC(clock_), "2026-12-14");
    clock_.advance(std::chrono::hours(1));
    EXPECT_EQ(RunReporting::todayDateUTC(clock_), "2026-12-15");
}

TEST_F(RunReportingTest, WithASlugTheTranscriptJoinsTheDailyRunElseASessionRunWithTheSlug) {
    const struct {
        const char* what;
        int dailyStatus;
        bool created;
        const char* logged;  // null: the session run is started instead
    } cases[] = {
        {"made by this request", 200, true, "attached cowork session=sess-1 to daily run run-1 (created)"},
        {"already there", 200, false, "attached cowork session=sess-1 to daily run run-1 (existing)"},
        {"daily request fails", 500, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.clear();
        sink_->clear();
        dailyStatus = c.dailyStatus;
        // The created flag of the daily answer decides whether the log line ends "(created)" or
        // "(existing)".
        dailyAnswer["created"] = c.created;
        Json state = freshState();
        RunReporting::ensureRunStarted(event("session_init", {{"model", "opus"}}), state, client(), "cw-team");
        // Every case ends with run-1, since the daily and start answers both give it; the
        // failing-daily case gets it from the start reply.
        EXPECT_EQ(state["run_id"], "run-1");
        ASSERT_EQ(bodiesTo(kDaily).size(), 1u);
        EXPECT_EQ(bodiesTo(kDaily)[0], (Json{{"agent_slug", "cw-team"}, {"agent_type", "claude-cowork"}}));
        if (c.logged != nullptr) {
            EXPECT_TRUE(sink_->contains(c.logged));
            // Only a daily join records daily_session_date, the UTC date from the clock, and takes
            // wf-1 from the daily answer.
            EXPECT_EQ(state["daily_session_date"], "2026-12-14");
            EXPECT_EQ(state["workflow_id"], "wf-1");
            EXPECT_TRUE(server_.requestsTo(kStart).empty());
            continue;
        }
        // With the daily post failing after its single attempt, a start request follows and
        // carries the slug as agent_slug.
        ASSERT_EQ(bodiesTo(kStart).size(), 1u);
        const Json start = bodiesTo(kStart)[0];
        EXPECT_EQ(start["agent_slug"], "cw-team");
        EXPECT_EQ(start["metadata"], (Json{{"source", "cowork-audit"}, {"cowork_session_id", "sess-1"}}));
        EXPECT_FALSE(state.contains("daily_session_date"));
        EXPECT_TRUE(sink_->contains("started per-session run run-1 for session sess-1"));
    }
}

TEST_F(RunReportingTest, WithoutASlugASessionRunCarriesTheInitModelOnly) {
    const struct {
        const char* what;
        CoworkEvent first;
        const char* workflow;
        std::optional<std::string> model;
    } cases[] = {
        {"session start", event("session_init", {{"model", "claude-opus"}}), "cowork:sess-1", "claude-opus"},
        {"start without model text", event("session_init", {{"model", 7}}), "cowork:sess-1", ""},
        {"tail-only start", event("assistant", {{"model", "claude-opus"}}), "cowork:sess-1", std::nullopt},
        {"no session id", event("user_message", {{"text", "hi"}}, ""), "cowork:unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.clear();
        Json state = freshState();
        // An empty slug skips the daily request and goes straight to a session run without
        // agent_slug.
        RunReporting::ensureRunStarted(c.first, state, client(), "");
        EXPECT_TRUE(server_.requestsTo(kDaily).empty());
        ASSERT_EQ(bodiesTo(kStart).size(), 1u);
        const Json start = bodiesTo(kStart)[0];
        EXPECT_EQ(start["agent_name"], "claude-cowork");
        EXPECT_EQ(start["workflow_name"], c.workflow);
        EXPECT_EQ(start["inputs"], (Json{{"source", "claude_cowork"}, {"session_id", c.first.sessionID}}));
        EXPECT_FALSE(start.contains("agent_slug"));
        // The start body has session_id only when the event has one; without one the workflow name
        // falls back to cowork:unknown.
        EXPECT_EQ(start.contains("session_id"), !c.first.sessionID.empty());
        Json metadata = {{"source", "cowork-audit"}, {"cowork_session_id", c.first.sessionID}};
        // Only a session_init event adds a model to the metadata: a string model is copied, a
        // non-string one becomes an empty string, and other event kinds add none.
        if (c.model) metadata["model"] = *c.model;
        EXPECT_EQ(start["metadata"], metadata);
        EXPECT_EQ(state["run_id"], "run-1");
        EXPECT_EQ(state["workflow_id"], "wf-s");
    }
}

// A start that fails with 503 leaves the state exactly as it was. A 200 without a run_id stores an
// empty run_id instead of leaving it null.
TEST_F(RunReportingTest, AFailedOrIdlessSessionRunStoresNoRun) {
    Json state = freshState();
    startStatus = 503;
    RunReporting::ensureRunStarted(event("user_message"), state, client(), "");
    EXPECT_EQ(state, freshState());
    startStatus = 200;
    startAnswer = Json::object();
    RunReporting::ensureRunStarted(event("user_message"), state, client(), "");
    EXPECT_EQ(state["run_id"], "");
}

// Most names are "cowork:" plus the kind. tool_use and tool_use_summary add the tool name, with
// "tool" when it is missing or not a string, and an empty string is kept as is. tool_result adds
// nothing. Permission kinds add the tool and the decision, falling back to "tool" and "unknown".
TEST_F(RunReportingTest, StepNames) {
    const struct {
        const char* kind;
        Json payload;
        const char* name;
    } cases[] = {
        {"user_message", Json::object(), "cowork:user_message"},
        {"assistant", Json::object(), "cowork:assistant"},
        {"tool_use", {{"tool_name", "Bash"}}, "cowork:tool_use:Bash"},
        {"tool_use", Json::object(), "cowork:tool_use:tool"},
        {"tool_use", {{"tool_name", ""}}, "cowork:tool_use:"},
        {"tool_result", {{"tool_name", "Bash"}}, "cowork:tool_result"},
        {"tool_use_summary", {{"tool_name", "Read"}}, "cowork:tool_summary:Read"},
        {"tool_use_summary", {{"tool_name", 3}}, "cowork:tool_summary:tool"},
        {"session_init", Json::object(), "cowork:session_init"},
        {"system_status", Json::object(), "cowork:system_status"},
        {"compact_boundary", Json::object(), "cowork:compact_boundary"},
        {"rate_limit", Json::object(), "cowork:rate_limit"},
        {"permission:request", {{"tool_name", "Bash"}, {"decision", "allow"}}, "cowork:permission:request:Bash:allow"},
        {"permission:response", Json::object(), "cowork:permission:response:tool:unknown"},
        {"result:success", Json::object(), "cowork:result:success"},
        {"unknown", Json::object(), "cowork:unknown"},
    };
    for (const auto& c : cases) {
        // The kind and payload are printed with a failure, since several cases share a kind.
        EXPECT_EQ(RunReporting::stepNameForEvent(event(c.kind, c.payload)), c.name) << c.kind << " " << c.payload;
    }
}

// The step takes its position from the state, 4 here, and the state moves on to 5. The output
// merges the event's own fields and the hardware UUID with the payload. Where both have a field,
// as source does here, the payload's value is kept.
TEST_F(RunReportingTest, TheStepCarriesTheEventAndItsPayloadWins) {
    Json state = freshState();
    state["step_position"] = 4;
    ASSERT_TRUE(RunReporting::appendEventToRun(
        event("tool_result", {{"tool_use_id", "t1"}, {"source", "payload"}, {"content", "ok"}}), "run-1", state,
        client()));
    ASSERT_EQ(steps().size(), 1u);
    EXPECT_EQ(steps()[0], (Json{{"step_name", "cowork:tool_result"},
                                {"position", 4},
                                {"output",
                                 {{"kind", "tool_result"},
                                  {"timestamp", "2026-12-14T22:59:00.000Z"},
                                  {"source", "payload"},
                                  {"session_id", "sess-1"},
                                  {"hardware_uuid", "HW-1"},
                                  {"tool_use_id", "t1"},
                                  {"content", "ok"}}}}));
    EXPECT_EQ(state["step_position"], 5);
}

// A model call is sent only when the usage has a non-zero token count. A missing or empty model
// becomes claude-cowork-unknown, cost is 0.0, and the step is sent either way.
TEST_F(RunReportingTest, AnAssistantEventWithTokensSendsOneModelCall) {
    const struct {
        const char* what;
        Json payload;
        std::optional<Json> call;  // model, tokens in, tokens out
    } cases[] = {
        {"no tokens", {{"model", "opus"}, {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}}, std::nullopt},
        {"input only",
         {{"model", "opus"}, {"usage", {{"input_tokens", 12}, {"output_tokens", 0}}}},
         Json{"opus", 12, 0}},
        {"no model", {{"usage", {{"input_tokens", 1}, {"output_tokens", 2}}}}, Json{"claude-cowork-unknown", 1, 2}},
        {"empty model",
         {{"model", ""}, {"usage", {{"input_tokens", 1}, {"output_tokens", 2}}}},
         Json{"claude-cowork-unknown", 1, 2}},
        {"no usage", {{"model", "opus"}}, std::nullopt},
        {"empty usage", {{"model", "opus"}, {"usage", Json::object()}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.clear();
        Json state = freshState();
        Json payload = c.payload;
        // The 2100-character text comes back as a 2000-character response_preview. The
        // prompt_preview is empty, since the fresh state holds no user message.
        payload["text"] = std::string(2100, 'r');
        ASSERT_TRUE(RunReporting::appendEventToRun(event("assistant", payload), "run-1", state, client()));
        EXPECT_EQ(steps().size(), 1u);
        const auto calls = bodiesTo(kCalls);
        if (!c.call) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["calls"][0], (Json{{"model", (*c.call)[0]},
                                              {"tokens_in", (*c.call)[1]},
                                              {"tokens_out", (*c.call)[2]},
                                              {"cost", 0.0},
                                              {"task", "cowork"},
                                              {"prompt_preview", ""},
                                              {"response_preview", std::string(2000, 'r')}}));
    }
}

TEST_F(RunReportingTest, ThePromptPreviewIsTheLastUserMessageSeenInTheTranscript) {
    Json state = freshState();
    ASSERT_TRUE(RunReporting::appendEventToRun(event("user_message", {{"text", "first"}}), "run-1", state, client()));
    // A later poll works on the entry as the cursor file gave it back.
    state = platform::json::parse(platform::json::dumpPretty(state)).value();
    // Cut by characters, not bytes: 2000 two-byte letters stay whole.
    std::string longText;
    // Each é is two bytes in UTF-8. Of 2001 letters the preview keeps the first 2000 whole, which
    // is 4000 bytes, so no letter is split.
    for (int i = 0; i < 2001; ++i)
        longText += "é";
    ASSERT_TRUE(RunReporting::appendEventToRun(event("user_message", {{"text", longText}}), "run-1", state, client()));
    const Json usage = {{"input_tokens", 3}, {"output_tokens", 4}};
    ASSERT_TRUE(RunReporting::appendEventToRun(event("assistant", {{"model", "m"}, {"usage", usage}}), "run-1", state,
                                               client()));
    ASSERT_EQ(bodiesTo(kCalls).size(), 1u);
    EXPECT_EQ(bodiesTo(kCalls)[0]["calls"][0]["prompt_preview"], longText.substr(0, 4000));
    // User messages count as steps too: three events take the position from 0 to 3.
    EXPECT_EQ(state["step_position"], 3);
}

TEST_F(RunReportingTest, AResultCompletesASessionRunOnce) {
    const Json success = {{"subtype", "success"}, {"duration_ms", 1200}, {"num_turns", 3}, {"total_cost_usd", 0.5}};
    Json state = freshState();
    ASSERT_TRUE(RunReporting::appendEventToRun(event("result:success", success), "run-1", state, client()));
    ASSERT_TRUE(RunReporting::appendEventToRun(event("result:error_max_turns", {{"subtype", "error_max_turns"}}),
                                               "run-1", state, client()));
    // A success result posts its step and then the completion. The second result posts only its
    // step, because run_completed is already set.
    EXPECT_EQ(sequence(), (std::vector<std::string>{kSteps, kComplete, kSteps}));
    ASSERT_EQ(bodiesTo(kComplete).size(), 1u);
    const Json completion = bodiesTo(kComplete)[0];
    EXPECT_EQ(completion["status"], "success");
    EXPECT_EQ(
        completion["result"],
        (Json{{"cowork_result_subtype", "success"}, {"duration_ms", 1200}, {"num_turns", 3}, {"total_cost_usd", 0.5}}));
    EXPECT_EQ(state["run_completed"], true);

    server_.clear();
    Json other = freshState();
    // An unknown result with no subtype still completes the run, with status error and an empty
    // subtype.
    ASSERT_TRUE(RunReporting::appendEventToRun(event("result:unknown", Json::object()), "run-1", other, client()));
    ASSERT_EQ(bodiesTo(kComplete).size(), 1u);
    EXPECT_EQ(bodiesTo(kComplete)[0]["status"], "error");
    EXPECT_EQ(bodiesTo(kComplete)[0]["result"], (Json{{"cowork_result_subtype", ""}}));

    server_.clear();
    Json daily = freshState();
    // A state joined to a daily run is never completed by a session's result: only the step is
    // sent, and run_completed stays unset.
    daily["daily_session_date"] = "2026-12-14";
    ASSERT_TRUE(RunReporting::appendEventToRun(event("result:success", success), "run-1", daily, client()));
    EXPECT_EQ(sequence(), (std::vector<std::string>{kSteps}));
    EXPECT_FALSE(daily.contains("run_completed"));
}

// Each step fails with 500 on its single attempt, so no model call or completion follows. The
// position still advances for every event, the last user message is still recorded and
// run_completed stays unset.
TEST_F(RunReportingTest, AFailedStepSendsNothingElseButUsesItsPosition) {
    failSteps = true;
    Json state = freshState();
    const Json usage = {{"input_tokens", 3}, {"output_tokens", 4}};
    EXPECT_FALSE(RunReporting::appendEventToRun(event("user_message", {{"text", "q"}}), "run-1", state, client()));
    EXPECT_FALSE(RunReporting::appendEventToRun(event("assistant", {{"usage", usage}}), "run-1", state, client()));
    EXPECT_FALSE(
        RunReporting::appendEventToRun(event("result:success", {{"subtype", "success"}}), "run-1", state, client()));
    EXPECT_EQ(sequence(), (std::vector<std::string>{kSteps, kSteps, kSteps}));
    EXPECT_EQ(state["step_position"], 3);
    EXPECT_EQ(state["_last_user_message"], "q");
    EXPECT_FALSE(state.contains("run_completed"));
}

}  // namespace
}  // namespace tervix::coworkwatcher::run_reporting_test
