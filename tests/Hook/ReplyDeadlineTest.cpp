#include "Hook/ReplyDeadline.h"

#include <gtest/gtest.h>

#include "Hook/ObserveClient.h"
#include "Platform/Http/FakeHttpTransport.h"
#include "Shared/ActivityLog.h"
#include "tests/support/FakeAnswers.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using namespace std::chrono_literals;
using platform::TimePoint;

TEST(ReplyDeadlineTest, OnlyDecisionEventsHaveOne) {
    const TimePoint start = TimePoint{} + 100s;
    EXPECT_EQ(ReplyDeadline::forEvent("PreToolUse", start), start + 4s);
    EXPECT_EQ(ReplyDeadline::forEvent("PreCompact", start), start + 4s);
    for (const char* event : {"pretooluse", "PostToolUse", "Stop", "SessionStart", ""})
        EXPECT_FALSE(ReplyDeadline::forEvent(event, start)) << event;
    EXPECT_LE(ReplyDeadline::hookStart(), std::chrono::system_clock::now());
}

// Silent peers and quick failures against a client held to a deadline 4 s after t0.
class DeadlineClientTest : public ::testing::Test {
protected:
    void SetUp() override { ActivityLog::setComponent(ActivityLog::Component::Hook); }

    ObserveClient client(std::optional<TimePoint> deadline) {
        ObserveClient::Options options;
        options.transport.http = &http_;
        options.transport.clock = &clock_;
        options.transport.callDeadline = deadline;
        options.hardwareUUID = [] { return std::string(); };
        return ObserveClient(TervixHookConfig{"https://cp.example.com", "k", "slug", "deny"}, std::move(options));
    }
    static platform::FakeHttpAnswer silent() {
        platform::FakeHttpAnswer out;
        out.delay = 600s;
        return out;
    }

    testing::Sandbox sandbox_;
    const TimePoint t0_ = TimePoint{} + 1000s;
    platform::ManualClock clock_{t0_};
    platform::FakeHttpTransport http_{&clock_};
};

TEST_F(DeadlineClientTest, ASilentPeerIsAbandonedAtTheDeadlineWithoutRetrying) {
    http_.push(silent());
    clock_.advance(1500ms);  // configuration and session load took their share
    EXPECT_FALSE(client(t0_ + 4s).checkPolicy("claude-code", "tool:Bash", "run-1", std::nullopt, "", ""));
    const auto sent = http_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].timeout, 2500ms);
    EXPECT_EQ(sent[0].deadline, 2500ms);
    EXPECT_EQ(clock_.now(), t0_ + 4s);

    // Later calls of the same run are not made at all.
    EXPECT_FALSE(client(t0_ + 4s).recordSteps("run-1", {ObserveStep{"hook:x", 0, platform::json::Value::object()}}));
    EXPECT_EQ(http_.requests().size(), 1u);
}

TEST_F(DeadlineClientTest, RetriesOnlyWhileTheBackOffFitsBeforeTheDeadline) {
    http_.push(testing::failure("connection refused"));
    http_.push(testing::failure("connection refused"));
    http_.push(testing::answer(200, R"({"action":"block"})"));
    clock_.advance(2500ms);
    EXPECT_FALSE(client(t0_ + 4s).checkPolicy("claude-code", "tool:Bash", "run-1", std::nullopt, "", ""));
    const auto sent = http_.requests();
    ASSERT_EQ(sent.size(), 2u);  // the 1 s pause fits, the 2 s one would end past the deadline
    EXPECT_EQ(sent[0].deadline, 1500ms);
    EXPECT_EQ(sent[1].deadline, 500ms);
    EXPECT_EQ(clock_.now(), t0_ + 3500ms);
}

TEST_F(DeadlineClientTest, WithoutADeadlineTheClientKeepsItsOwnLimits) {
    http_.push(silent());
    http_.push(silent());
    http_.push(silent());
    EXPECT_FALSE(client(std::nullopt).checkPolicy("claude-code", "tool:Bash", "run-1", std::nullopt, "", ""));
    const auto sent = http_.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].timeout, 30s);
    EXPECT_EQ(sent[0].deadline, 35s);
}

}  // namespace
}  // namespace tervix
