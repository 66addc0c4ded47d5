/*
 * Tests how EventRouter::route reports post-tool, tool-failure, subagent and teammate-idle hook
 * events through RouterFixture, which captures the HTTP requests sent and persists SessionState
 * between calls. Each test first saves a session, then routes events, then checks three things:
 * the spans posted to run-1's spans endpoint, the steps posted, and the reloaded state. A step's
 * position equals the session's span_count before the event. A post-tool event or a subagent start
 * advances span_count by one, and a failure or a subagent stop advances it by two. With an
 * unconfigured client, nothing is sent.
 */
#include <gtest/gtest.h>

#include "tests/Hook/RouterFixture.h"
#include "tests/support/FakeAnswers.h"

namespace tervix {
namespace {
using namespace std::chrono_literals;
using EventRouter::Outcome;
using Json = platform::json::Value;

// Builds a hook event from extra fields, always with session "s-1"; any hook_event_name or
// session_id already in extra is overwritten.
Json event(const std::string& name, Json extra = Json::object()) {
    extra["hook_event_name"] = name;
    extra["session_id"] = "s-1";
    return extra;
}

// Concatenates piece times times; zero times gives an empty string.
std::string repeated(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Adds span extraction and a routing shortcut to the shared router fixture.
class ToolReportingTest : public testing::RouterFixture {
protected:
    // The spans posted, in order.
    std::vector<Json> spans() const {
        std::vector<Json> out;
        for (const auto& request : requests()) {
            // Skips step posts and every other endpoint, so only run-1's spans are collected, in
            // send order.
            if (pathOf(request) != "/api/v1/observe/runs/run-1/spans/") continue;
            const Json body = bodyOf(request);
            // Each span post must carry a body with the single key "spans" holding exactly one
            // span; these checks are non-fatal, so collection continues past a mismatch.
            EXPECT_EQ(body.size(), 1u);
            EXPECT_EQ(body["spans"].size(), 1u);
            out.push_back(body["spans"][0]);
        }
        return out;
    }
    // Routes through a client built with an empty first argument, so no policy check is made.
    Outcome route(const Json& data) { return EventRouter::route(data, client("")); }
};

TEST_F(ToolReportingTest, PostToolUseReportsTheSpanThenTheStepAndCountsANewFile) {
    // Persists the fixture's s-1 session on run-1; its span_count starts at 4, as the later
    // positions show.
    saved();
    // 3000 characters, so the step's copy of the content is cut to its first 2000.
    const std::string content = repeated("ab", 1500);
    const Json input = {{"file_path", "/repo/a.txt"}, {"content", content}};
    EXPECT_EQ(
        route(event("PostToolUse",
                    {{"tool_name", "Write"}, {"tool_input", input}, {"tool_response", {{"filePath", "/repo/a.txt"}}}})),
        Outcome::proceed());

    const auto sent = requests();
    // Exactly one span post and one step post; the span goes first.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(pathOf(sent[0]), "/api/v1/observe/runs/run-1/spans/");
    EXPECT_EQ(spans(), (std::vector<Json>{{{"name", "Write"},
                                           {"kind", "tool"},
                                           {"status", "ok"},
                                           {"start_time", now()},
                                           {"end_time", now()},
                                           {"attributes",
                                            {{"tool.name", "Write"},
                                             {"tool.input_summary", "/repo/a.txt"},
                                             {"tool.output_summary", "file:/repo/a.txt"}}},
                                           {"input_data", "/repo/a.txt"},
                                           {"output_data", "file:/repo/a.txt"}}}));
    // The step keeps tool_input, with content truncated to 2000 characters. The response summary
    // is "file:" followed by tool_response.filePath.
    EXPECT_EQ(
        steps(),
        (std::vector<Json>{{{"step_name", "hook:tool_use:Write"},
                            {"position", 4},
                            {"output",
                             {{"kind", "tool_use"},
                              {"tool_name", "Write"},
                              {"tool_input", {{"file_path", "/repo/a.txt"}, {"content", content.substr(0, 2000)}}},
                              {"tool_response_summary", "file:/repo/a.txt"},
                              {"source", "hook"},
                              {"session_id", "s-1"},
                              {"timestamp", now()}}}}}));
    // A Write adds its path to modified_files.
    EXPECT_EQ(reloaded().modified_files, std::vector<std::string>{"/repo/a.txt"});
    // One reported event moves span_count from 4 to 5.
    EXPECT_EQ(reloaded().span_count, 5);

    // A known file is reported again but not counted again; a read never counts.
    resetHttp();
    // Edit of a path already listed: reported but not appended again.
    route(event("PostToolUse", {{"tool_name", "Edit"}, {"tool_input", {{"file_path", "/repo/a.txt"}}}}));
    // A Read is reported, but its path is never added to modified_files.
    route(event("PostToolUse", {{"tool_name", "Read"}, {"tool_input", {{"file_path", "/repo/b.txt"}}}}));
    EXPECT_EQ(spans().size(), 2u);
    EXPECT_EQ(steps().size(), 2u);
    EXPECT_EQ(reloaded().modified_files, std::vector<std::string>{"/repo/a.txt"});
    // Two more events advance span_count from 5 to 7.
    EXPECT_EQ(reloaded().span_count, 7);

    // An unconfigured hook sends nothing and changes nothing.
    resetHttp();
    // Snapshot to prove an unconfigured route leaves the whole state, counters included,
    // untouched.
    const SessionState before = reloaded();
    EXPECT_EQ(EventRouter::route(event("PostToolUse", {{"tool_name", "Write"}, {"tool_input", {{"file_path", "/x"}}}}),
                                 unconfigured()),
              Outcome::proceed());
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(reloaded(), before);
}

TEST_F(ToolReportingTest, AFailedToolReportsItsErrorCutTo500Characters) {
    saved();
    // Each piece is three characters (2 + 3 + 1 bytes), so 200 pieces give 600 characters in 1200
    // bytes.
    const std::string error = repeated("\u00e9\u6f22x", 200);  // 600 characters, 1200 bytes
    // 166 pieces (498 characters) plus two more make exactly 500 characters; the cut counts
    // characters, not bytes, so no multi-byte character is split.
    const std::string cut = repeated("\u00e9\u6f22x", 166) + "\u00e9\u6f22";
    route(event("PostToolUseFailure", {{"tool_name", "Bash"}, {"error", error}}));
    // A failure with no error field still reports a span, with an empty message and no events.
    route(event("PostToolUseFailure", {{"tool_name", "Bash"}}));

    const auto reported = spans();
    ASSERT_EQ(reported.size(), 2u);
    // An error span carries the cut message both as an attribute and as a single "error" event.
    EXPECT_EQ(reported[0], (Json{{"name", "Bash"},
                                 {"kind", "tool"},
                                 {"status", "error"},
                                 {"start_time", now()},
                                 {"end_time", now()},
                                 {"attributes", {{"tool.name", "Bash"}, {"error.message", cut}}},
                                 {"events", {{{"name", "error"}, {"message", cut}}}}}));
    EXPECT_EQ(reported[1]["events"], Json::array());
    EXPECT_EQ(reported[1]["attributes"]["error.message"], "");

    const auto recorded = steps();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0]["step_name"], "hook:tool_failure");
    // The first failure takes position 4 and the second 6, so each failure advances span_count by
    // two, ending at 8.
    EXPECT_EQ(recorded[0]["position"], 4);
    EXPECT_EQ(recorded[0]["output"]["error"], cut);
    // The step output includes the device's hardware id, supplied by the fixture as "HW-1".
    EXPECT_EQ(recorded[0]["output"]["hardware_uuid"], "HW-1");
    EXPECT_EQ(recorded[1]["position"], 6);
    EXPECT_EQ(reloaded().span_count, 8);
}

TEST_F(ToolReportingTest, SubagentSpansRunFromTheirLatestStartToTheirStop) {
    saved();
    // Starts a1 as explorer; the second start below replaces this pending start.
    route(event("SubagentStart", {{"agent_id", "a1"}, {"agent_type", "explorer"}}));
    clock_.advance(2s);
    const std::string laterStart = now();
    route(event("SubagentStart", {{"agent_id", "a1"}, {"agent_type", "reviewer"}}));
    clock_.advance(3s);
    route(event("SubagentStop", {{"agent_id", "a1"}}));
    // Two starts (+1 each) and one stop (+2) bring span_count from 4 to 8, and the stop removes
    // a1's pending entry.
    EXPECT_EQ(reloaded().span_count, 8);
    EXPECT_TRUE(reloaded().pending_subagent_spans.empty());
    clock_.advance(1s);
    // A stop with no pending start yields a zero-length span at the current time, named from the
    // stop's own agent_type.
    route(event("SubagentStop", {{"agent_id", "a2"}, {"agent_type", "planner"}}));
    route(event("SubagentStop", {{"agent_id", "a3"}}));
    EXPECT_EQ(reloaded().span_count, 12);

    const auto reported = spans();
    ASSERT_EQ(reported.size(), 3u);
    // The first stop happened one second before the final clock advance.
    const std::string stopped = platform::iso8601::withMilliseconds(clock_.now() - 1s);
    // The name takes the stop's agent_type, absent here, while agent.type comes from the latest
    // start.
    EXPECT_EQ(reported[0], (Json{{"name", "subagent:unknown"},
                                 {"kind", "agent"},
                                 {"status", "ok"},
                                 {"start_time", laterStart},
                                 {"end_time", stopped},
                                 {"attributes", {{"agent.type", "reviewer"}, {"agent.id", "a1"}}}}));
    EXPECT_EQ(reported[1]["name"], "subagent:planner");
    EXPECT_EQ(reported[1]["start_time"], now());
    EXPECT_EQ(reported[1]["end_time"], now());
    EXPECT_EQ(reported[2]["name"], "subagent:unknown");
    EXPECT_EQ(reported[2]["attributes"]["agent.type"], "");

    const auto recorded = steps();
    std::vector<Json> summary;
    for (const Json& step : recorded)
        summary.push_back(
            {step["step_name"], step["position"], step["output"]["agent_id"], step["output"]["agent_type"]});
    // Stop steps carry only the stop event's agent_type, so a1's stop records "" even though its
    // start said reviewer.
    EXPECT_EQ(summary, (std::vector<Json>{{"hook:subagent_start", 4, "a1", "explorer"},
                                          {"hook:subagent_start", 5, "a1", "reviewer"},
                                          {"hook:subagent_stop", 6, "a1", ""},
                                          {"hook:subagent_stop", 8, "a2", "planner"},
                                          {"hook:subagent_stop", 10, "a3", ""}}));

    // Unconfigured: a start is still remembered and a stop still forgets it, with nothing sent.
    resetHttp();
    // Pending subagent starts are tracked in state even when nothing can be sent.
    EXPECT_EQ(EventRouter::route(event("SubagentStart", {{"agent_id", "a4"}}), unconfigured()), Outcome::proceed());
    EXPECT_EQ(reloaded().pending_subagent_spans.count("a4"), 1u);
    EXPECT_EQ(EventRouter::route(event("SubagentStop", {{"agent_id", "a4"}}), unconfigured()), Outcome::proceed());
    EXPECT_TRUE(reloaded().pending_subagent_spans.empty());
    EXPECT_TRUE(requests().empty());
    // Unconfigured starts and stops leave span_count unchanged.
    EXPECT_EQ(reloaded().span_count, 12);
}

TEST_F(ToolReportingTest, AnIdleTeammateMarksItsSessionCoworkUnderItsOwnID) {
    saved();
    // With no cowork id yet, an idle teammate marks the session as cowork under its own session
    // id.
    route(event("TeammateIdle"));
    const SessionState state = reloaded();
    EXPECT_TRUE(state.is_cowork);
    EXPECT_EQ(state.cowork_session_id, "s-1");
    EXPECT_EQ(state.span_count, 5);
    EXPECT_EQ(spans(),
              (std::vector<Json>{{{"name", "teammate_idle"},
                                  {"kind", "custom"},
                                  {"status", "ok"},
                                  {"start_time", now()},
                                  {"end_time", now()},
                                  {"attributes", {{"cowork.event", "teammate_idle"}, {"cowork.session_id", "s-1"}}}}}));
    const auto recorded = steps();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["step_name"], "hook:teammate_idle");
    EXPECT_EQ(recorded[0]["output"]["cowork_session_id"], "s-1");

    // An existing Cowork id is kept.
    SessionState other = saved("s-2");
    other.cowork_session_id = "lead";
    ASSERT_TRUE(SessionStore::save(other));
    resetHttp();
    // Built directly because event() always sets session s-1.
    EventRouter::route({{"hook_event_name", "TeammateIdle"}, {"session_id", "s-2"}}, client(""));
    EXPECT_EQ(reloaded("s-2").cowork_session_id, "lead");
    // The step reports the kept cowork id rather than the session's own.
    EXPECT_EQ(steps().at(0)["output"]["cowork_session_id"], "lead");
}

}  // namespace
}  // namespace tervix
