/*
 * Tests that ReplyDeadline bounds the network time of a hook run. The routing test drives
 * EventRouter::route against RouterFixture's clock and fake HTTP transport. It queues answers that
 * take 60 s and checks that the run ends exactly 1.3 s before the event's agent timeout, counted
 * from process start. A second test checks that a bounded device lookup passes the time left as
 * both timeout and deadline, and makes no request once the deadline has come. A third test reads
 * the real process start time and checks that it is plausible.
 */
#include "Hook/Entry/ReplyDeadline.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Hook/Sessions/SessionStore.h"
#include "Platform/Http/FakeHttpTransport.h"
#include "Platform/Process/ProcessStart.h"
#include "Shared/DeviceIdentity.h"
#include "tests/Hook/RouterFixture.h"
#include "tests/support/FakeAnswers.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using namespace std::chrono_literals;

// Every event's calls share one deadline, 1.3 s before the time-out the agent gives it: a peer
// that never answers holds the run exactly that long, and no longer.
class ReplyDeadlineRouting : public testing::RouterFixture {};

// Timeouts by event: SessionStart and the tool and subagent events get 10 s, Stop and SessionEnd
// get 30 s, and PreToolUse and the remaining events get 5 s. The lowercase "pretooluse" also gets
// 5 s.
TEST_F(ReplyDeadlineRouting, EveryEventsCallsEndBeforeItsReplyIsDue) {
    using Json = platform::json::Value;
    struct Case {
        std::string event;
        Json extra;
        std::chrono::seconds timeout;
    };
    const Case cases[] = {
        {"SessionStart", {{"session_id", "fresh"}, {"cwd", "/repo"}}, 10s},
        {"PreToolUse", {{"tool_name", "Bash"}, {"tool_input", {{"command", "git push --force origin main"}}}}, 5s},
        {"PostToolUse", {{"tool_name", "Write"}, {"tool_input", {{"file_path", "/repo/a"}}}}, 10s},
        {"PostToolUseFailure", {{"tool_name", "Bash"}, {"error", "exit 1"}}, 10s},
        {"SubagentStart", {{"agent_id", "a1"}}, 10s},
        {"SubagentStop", {{"agent_id", "a1"}}, 10s},
        {"Stop", Json::object(), 30s},
        {"SessionEnd", Json::object(), 30s},
        {"UserPromptSubmit", {{"prompt", "p"}}, 5s},
        {"Notification", {{"message", "m"}}, 5s},
        {"PreCompact", Json::object(), 5s},
        {"TeammateIdle", Json::object(), 5s},
        {"pretooluse", Json::object(), 5s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReplyDeadline::agentTimeout(c.event), c.timeout) << c.event;
        (void)SessionStore::remove("fresh");
        saved();
        resetHttp();
        // SessionStart's first call is answered at once with a run id, so it is the calls after it
        // that meet the silent peers.
        if (c.event == "SessionStart") http().push(testing::answer(200, R"({"run_id":"run-2"})"));
        // Four answers, each delayed 60 s, which is longer than any timeout, so a call only ends
        // when the shared deadline cuts it short.
        for (int i = 0; i < 4; ++i) {
            platform::FakeHttpAnswer silent = testing::answer(200);
            silent.delay = 60s;
            http().push(silent);
        }
        Json record = c.extra;
        record["hook_event_name"] = c.event;
        if (!record.contains("session_id")) record["session_id"] = "s-1";
        // Setting the start 200 ms back makes the deadline count from process start, not from
        // router entry. For PreToolUse: 5 s − 1.3 s = 3.7 s after start, which leaves 3.5 s for
        // the router.
        started_ = clock_.now() - 200ms;  // the process began before the router ran
        (void)EventRouter::route(record, client("", "allow"));
        // The fake transport advances the manual clock, so exact equality shows the run ended
        // neither before nor after the deadline.
        EXPECT_EQ(clock_.now() - *started_, c.timeout - 1300ms) << c.event;
        // At least one request was made, so the deadline was not met simply by skipping every
        // call.
        EXPECT_FALSE(requests().empty()) << c.event;
    }
}

TEST(ReplyDeadlineTest, TheEnrolledDeviceLookupEndsByTheDeadline) {
    testing::Sandbox sandbox;
    const std::string identity = sandbox.hostPath(std::string(DeviceIdentity::kIdentityFile));
    testing::writeFile(identity, R"({"device_token":"tok","tenant_slug":"acme","api_url":"https://cp.example.com"})");
    ::chmod(identity.c_str(), 0644);
    platform::ManualClock clock(platform::TimePoint{} + 100s);
    platform::FakeHttpTransport http(&clock);
    http.push(testing::answer(200, R"({"upload_api_key":"up","agent_slug":"team","agent_type":"claude-code"})"));
    const platform::TimePoint deadline = clock.now() + 1500ms;
    // bound wraps the config sources so that their HTTP calls carry the deadline taken from this
    // clock.
    const auto sources = ReplyDeadline::bound(TervixHookConfig::sources(), deadline, clock, http);

    const auto resolved = sources.resolveDevice("claude");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->uploadKey, "up");
    ASSERT_EQ(http.requests().size(), 1u);
    // With 1500 ms left, the request carries 1500 ms as both its timeout and its deadline.
    EXPECT_EQ(http.requests()[0].timeout, 1500ms);
    EXPECT_EQ(http.requests()[0].deadline, 1500ms);

    // Once the clock reaches the deadline, the lookup yields nothing without sending a request, so
    // the count stays at one.
    clock.set(deadline);
    EXPECT_FALSE(sources.resolveDevice("claude"));
    EXPECT_EQ(http.requests().size(), 1u);
}

TEST(ProcessStartTest, TheProcessStartedBeforeNowAndAfterItsOwnBoot) {
    const auto started = platform::processStartTime();
    ASSERT_TRUE(started);
    // The upper bound allows 10 ms of slack against the current time.
    EXPECT_LE(*started, std::chrono::system_clock::now() + 10ms);
    // A test process is not days old; a misread field would give the boot time or worse.
    EXPECT_GT(*started, std::chrono::system_clock::now() - std::chrono::hours(24));
}

}  // namespace
}  // namespace tervix
