#include <gtest/gtest.h>

#include "Hook/Entry/EventRouter.h"
#include "Hook/Handlers/EventHandlers.h"
#include "Hook/Sessions/SessionStore.h"
#include "Platform/Http/FakeHttpTransport.h"
#include "Platform/Time/Iso8601.h"
#include "Shared/ActivityLog.h"
#include "tests/support/FakeAnswers.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using namespace std::chrono_literals;
using EventRouter::Outcome;
using testing::answer;
using Json = platform::json::Value;

class StopHandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ActivityLog::setComponent(ActivityLog::Component::Hook);
        clock_.set(std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now()) + 30min);
    }

    ObserveClient client(std::string slug, std::optional<platform::TimePoint> started = std::nullopt) {
        ObserveClient::Options options;
        options.transport.http = &http_;
        options.transport.clock = &clock_;
        options.hardwareUUID = [] { return std::string("HW-1"); };
        options.started = started;
        return ObserveClient(TervixHookConfig{"https://cp.example.com", "key", std::move(slug), "allow"},
                             std::move(options));
    }

    SessionState saved(bool daily) {
        SessionState state;
        state.session_id = "s-1";
        state.run_id = "run-1";
        state.started_at = platform::iso8601::withMilliseconds(clock_.now());
        state.span_count = 3;
        state.is_daily_session = daily;
        EXPECT_TRUE(SessionStore::save(state));
        return state;
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& request : http_.requests())
            out.push_back(request.url.substr(std::string_view("https://cp.example.com").size()));
        return out;
    }

    testing::Sandbox sandbox_;
    testing::TempDir files_;
    platform::ManualClock clock_;
    platform::FakeHttpTransport http_{&clock_};
};

// Claude Code stops waiting after five seconds and compacts unguarded: a slow control plane
// must not hold the reply past its deadline, counted from the hook's start.
TEST_F(StopHandlersTest, PreCompactRepliesByItsDeadline) {
    saved(true);
    const platform::TimePoint start = clock_.now();
    platform::FakeHttpAnswer slowStep = answer(200);
    slowStep.delay = 1s;
    platform::FakeHttpAnswer silentCheck = answer(200, R"({"action":"block"})");
    silentCheck.delay = 60s;
    http_.push(slowStep);
    http_.push(silentCheck);

    const Json event = {{"hook_event_name", "PreCompact"}, {"session_id", "s-1"}};
    EXPECT_EQ(EventRouter::route(event, client("team", start)), Outcome::proceed());
    EXPECT_EQ(clock_.now() - start, 3700ms);
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"/api/v1/observe/runs/run-1/steps/", "/api/v1/observe/policy-check/"}));
    EXPECT_EQ(http_.requests()[1].timeout, 2700ms);

    // The deadline counts from the hook's start, not from the handler's.
    const platform::TimePoint earlier = clock_.now() - 3500ms;
    http_.push(answer(200));
    http_.push(answer(200, R"({"action":"block"})"));
    EXPECT_EQ(EventRouter::route(event, client("team", earlier)).kind, Outcome::Kind::deny);
    EXPECT_EQ(http_.requests()[2].timeout, 200ms);
}

std::string assistantLine(const std::string& id, const std::string& day) {
    return R"({"type":"assistant","timestamp":")" + day + R"(T00:10:00.000Z","message":{"id":")" + id +
           R"(","model":"claude-sonnet-4-5-20250929","content":"ok","usage":{"input_tokens":1000,"output_tokens":500}}})";
}

// The offset kept for the next Stop is the end of the last whole line read: a line still being
// written is reported once it is complete, not skipped.
TEST_F(StopHandlersTest, DailyStopKeepsTheOffsetBeforeALineStillBeingWritten) {
    saved(true);
    const std::string today = platform::iso8601::date(clock_.now());
    const std::string first = assistantLine("msg-1", today) + "\n";
    const std::string second = assistantLine("msg-2", today) + "\n";
    const std::string transcript = files_ / "t.jsonl";
    testing::writeFile(transcript, first + second.substr(0, 40));
    const Json event = {{"hook_event_name", "Stop"}, {"session_id", "s-1"}, {"transcript_path", transcript}};

    for (int i = 0; i < 4; ++i)
        http_.push(answer(200));
    EXPECT_EQ(EventRouter::handleStop(event, client("")), Outcome::proceed());
    EXPECT_EQ(SessionStore::load("s-1")->transcript_offset, static_cast<std::int64_t>(first.size()));

    testing::writeFile(transcript, first + second);
    EXPECT_EQ(EventRouter::handleStop(event, client("")), Outcome::proceed());
    const auto state = SessionStore::load("s-1");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->transcript_offset, static_cast<std::int64_t>(first.size() + second.size()));
    EXPECT_EQ(state->span_count, 5);

    EXPECT_EQ(paths(),
              (std::vector<std::string>{"/api/v1/observe/runs/run-1/llm-calls/", "/api/v1/observe/runs/run-1/steps/",
                                        "/api/v1/observe/runs/run-1/llm-calls/", "/api/v1/observe/runs/run-1/steps/"}));
    const Json calls = *platform::json::parse(http_.requests()[2].body);
    ASSERT_EQ(calls["calls"].size(), 1u);
    EXPECT_EQ(calls["calls"][0]["tokens_in"], 1000);
}

TEST_F(StopHandlersTest, CoworkStopWithoutTranscriptSendsOnlyTheCoworkMembers) {
    SessionState state = saved(false);
    state.is_cowork = true;
    state.cowork_session_id = "cw-1";
    ASSERT_TRUE(SessionStore::save(state));
    http_.push(answer(200));
    http_.push(answer(200));

    const Json event = {{"hook_event_name", "Stop"}, {"session_id", "s-1"}, {"transcript_path", ""}};
    EXPECT_EQ(EventRouter::handleStop(event, client("")), Outcome::proceed());
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"/api/v1/observe/runs/run-1/steps/", "/api/v1/observe/runs/run-1/complete/"}));
    const Json step = (*platform::json::parse(http_.requests()[0].body))["steps"][0];
    EXPECT_EQ(step["step_name"], "hook:stop");
    EXPECT_EQ(step["position"], 3);
    EXPECT_EQ(step["output"]["is_cowork"], true);
    EXPECT_EQ(step["output"]["cowork_session_id"], "cw-1");
    EXPECT_FALSE(step["output"].contains("total_cost"));
    EXPECT_EQ(*platform::json::parse(http_.requests()[1].body),
              (Json{{"result", {{"is_cowork", true}, {"cowork_session_id", "cw-1"}}},
                    {"status", "success"},
                    {"error", ""},
                    {"steps", Json::array()}}));
    EXPECT_EQ(SessionStore::load("s-1").value_or(state).run_id, "");
}

}  // namespace
}  // namespace tervix
