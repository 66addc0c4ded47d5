/*
 * Tests that ReplyDeadline applies only to exact, case-sensitive decision events. Also checks that
 * sources bound to a deadline give each HTTP request only the time left, and send nothing once it
 * has passed. A manual clock and a fake transport make the remaining time exact. A last check
 * bounds the process start time read from the platform.
 */
#include "Hook/ReplyDeadline.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Platform/Http/FakeHttpTransport.h"
#include "Platform/Process/ProcessStart.h"
#include "Shared/DeviceIdentity.h"
#include "tests/support/FakeAnswers.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using namespace std::chrono_literals;

TEST(ReplyDeadlineTest, OnlyEventsThatAnswerWithADecisionHaveOne) {
    EXPECT_TRUE(ReplyDeadline::appliesTo("PreToolUse"));
    EXPECT_TRUE(ReplyDeadline::appliesTo("PreCompact"));
    // Matching is exact: a lowercase name and an empty string do not qualify.
    for (const char* event : {"pretooluse", "PostToolUse", "Stop", "SessionStart", ""})
        EXPECT_FALSE(ReplyDeadline::appliesTo(event)) << event;
}

TEST(ReplyDeadlineTest, TheEnrolledDeviceLookupEndsByTheDeadline) {
    testing::Sandbox sandbox;
    const std::string identity = sandbox.hostPath(std::string(DeviceIdentity::kIdentityFile));
    testing::writeFile(identity, R"({"device_token":"tok","tenant_slug":"acme","api_url":"https://cp.example.com"})");
    ::chmod(identity.c_str(), 0644);
    platform::ManualClock clock(platform::TimePoint{} + 100s);
    platform::FakeHttpTransport http(&clock);
    http.push(testing::answer(200, R"({"upload_api_key":"up","agent_slug":"team","agent_type":"claude-code"})"));
    // 1.5 s of budget; the single lookup request gets all of it as both timeout and deadline.
    const platform::TimePoint deadline = clock.now() + 1500ms;
    const auto sources = ReplyDeadline::bound(TervixHookConfig::sources(), deadline, clock, http);

    const auto resolved = sources.resolveDevice("claude");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->uploadKey, "up");
    ASSERT_EQ(http.requests().size(), 1u);
    EXPECT_EQ(http.requests()[0].timeout, 1500ms);
    EXPECT_EQ(http.requests()[0].deadline, 1500ms);

    // At the deadline itself, the lookup fails at once without sending a second request.
    clock.set(deadline);
    EXPECT_FALSE(sources.resolveDevice("claude"));
    EXPECT_EQ(http.requests().size(), 1u);
}

TEST(ProcessStartTest, TheProcessStartedBeforeNowAndAfterItsOwnBoot) {
    const auto started = platform::processStartTime();
    ASSERT_TRUE(started);
    // 10 ms slack allows for clock granularity.
    EXPECT_LE(*started, std::chrono::system_clock::now() + 10ms);
    // A test process is not days old; a misread field would give the boot time or worse.
    EXPECT_GT(*started, std::chrono::system_clock::now() - std::chrono::hours(24));
}

}  // namespace
}  // namespace tervix
