/*
 * Checks that ObserveTransport posts JSON through a fake HTTP transport, gives up at once on a 4xx
 * and after three attempts on connection errors, writes the caller's own failure lines, and
 * records activity entries under the component chosen in SetUp. A second test drives a manual
 * clock so that attempt timeouts and back-off shrink to fit a deadline. A third checks how the
 * endpoint URL is joined. The fixture swaps in a capturing log sink and the watcher component
 * before each test, and puts the hook component and a null sink back afterwards.
 */
#include <gtest/gtest.h>

#include "Platform/Http/FakeHttpTransport.h"
#include "Shared/ObserveTransport.h"
#include "tests/support/ActivityEntries.h"
#include "tests/support/RecordingClock.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using namespace std::chrono_literals;
using platform::FakeHttpAnswer;

// The watcher's client speaks through the same core with its own log lines and log file.
class ObserveTransportTest : public ::testing::Test {
protected:
    // The component set here is the one activityEntries reads back below, and the sink receives
    // every log line the transport writes, which the test counts.
    void SetUp() override {
        ActivityLog::setComponent(ActivityLog::Component::CoworkWatcher);
        platform::setLogSink(sink_);
    }
    // Both settings are process-wide, so they are reset here; otherwise later tests would log into
    // this fixture's sink or under the watcher component.
    void TearDown() override {
        platform::setLogSink(nullptr);
        ActivityLog::setComponent(ActivityLog::Component::Hook);
    }

    // Each call builds a new transport over the same fake, clock and logger, so answers pushed to
    // the fake and log lines in the sink carry across posts.
    ObserveTransport transport() {
        ObserveTransportOptions options;
        options.http = &fake_;
        options.clock = &clock_;
        // The first format is filled with the status and path, the second with the attempt count
        // and path, as the lines checked below show.
        options.failureLog = {&logger_, "4xx %ld on %{public}s — non-retryable",
                              "transport failure after %ld attempts: %{public}s"};
        return ObserveTransport("https://cp.example.com/", "key", options);
    }

    testing::Sandbox sandbox_;
    std::shared_ptr<platform::CapturingLogSink> sink_ = std::make_shared<platform::CapturingLogSink>();
    platform::Logger logger_{"dev.tervix.setup", "cowork-watcher.client"};
    testing::RecordingClock clock_;
    platform::FakeHttpTransport fake_;
};

// One post meets a single 422; a second meets three refused connections in a row.
TEST_F(ObserveTransportTest, TheCallerNamesItsFailureLinesAndSummaries) {
    FakeHttpAnswer clientError;
    clientError.status = 422;
    fake_.push(clientError);
    // A 422 is not retried, so only one answer is used. The empty summary means the activity entry
    // carries no summary key.
    EXPECT_FALSE(transport().post("/api/v1/observe/runs/daily/", {{"a", 1}}, ""));
    EXPECT_TRUE(sink_->contains("4xx 422 on /api/v1/observe/runs/daily/ — non-retryable"));

    FakeHttpAnswer refused;
    refused.error = "Connection refused";
    // One refusal is queued per attempt; the failure line below reports 3 attempts.
    for (int i = 0; i < 3; ++i)
        fake_.push(refused);
    EXPECT_FALSE(transport().post("/api/v1/observe/runs/r/steps/", {{"steps", {1, 2}}}, "2 steps"));
    EXPECT_TRUE(sink_->contains("transport failure after 3 attempts: /api/v1/observe/runs/r/steps/"));
    // Two sink lines in all: one per failed post, with nothing logged for the retries in between.
    EXPECT_EQ(sink_->entries().size(), 2u);
    EXPECT_EQ(sink_->entries()[0].level, platform::LogLevel::Error);

    const auto entries = testing::activityEntries(ActivityLog::Component::CoworkWatcher);
    // Four entries: one for the single 422 attempt and three for the refused post, so entries[3]
    // belongs to the steps post and carries its summary.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0]["daemon"], "cowork-watcher");
    EXPECT_EQ(entries[0]["url"], "https://cp.example.com/api/v1/observe/runs/daily/");
    EXPECT_FALSE(entries[0].contains("summary"));
    EXPECT_EQ(entries[3]["summary"], "2 steps");
    // The body is the JSON object written without spaces.
    EXPECT_EQ(fake_.requests()[0].body, R"({"a":1})");
}

// A caller that must answer by a deadline: attempts, waits and back-off all end by it.
TEST(ObserveTransportDeadline, NoAttemptWaitOrBackoffReachesPastIt) {
    testing::Sandbox sandbox;
    // The fake is given the same clock, so each answer's delay moves the clock forward rather than
    // sleeping.
    platform::ManualClock clock(platform::TimePoint{} + std::chrono::hours(1));
    platform::FakeHttpTransport fake(&clock);
    ObserveTransportOptions options;
    options.http = &fake;
    options.clock = &clock;
    // withDeadline returns a transport whose attempts must all end by four seconds from now.
    const ObserveTransport bounded =
        ObserveTransport("https://cp.example.com", "key", options).withDeadline(clock.now() + 4s);

    FakeHttpAnswer slowFailure;
    slowFailure.status = 503;
    slowFailure.delay = 1500ms;
    FakeHttpAnswer tooLate;
    tooLate.delay = 10s;
    fake.push(slowFailure);
    fake.push(tooLate);
    const auto start = clock.now();
    EXPECT_FALSE(bounded.post("/api/v1/observe/policy-check/", {{"a", 1}}, ""));
    EXPECT_EQ(clock.now() - start, 4s);  // 1.5 s, 1 s of back-off, then the 1.5 s left
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first attempt may use the whole 4 s budget. The second starts at 1.5 s + 1 s of back-off
    // = 2.5 s, so it gets 4 − 2.5 = 1.5 s as both its timeout and its deadline.
    EXPECT_EQ(requests[0].timeout, 4s);
    EXPECT_EQ(requests[1].timeout, 1500ms);
    EXPECT_EQ(requests[1].deadline, 1500ms);

    // Past the deadline nothing is sent.
    EXPECT_FALSE(bounded.post("/api/v1/observe/policy-check/", {{"a", 1}}, ""));
    // The count stays at two: with the clock already at the deadline, the second post sends
    // nothing.
    EXPECT_EQ(fake.requests().size(), 2u);
}

// Trailing slashes on the base collapse into the single slash that starts the path, and a path
// prefix in the base is kept. A base with no scheme, or an empty one, gives no URL.
TEST(ObserveTransportUrl, StripsSlashesFromBothEndsOfTheBase) {
    EXPECT_EQ(ObserveTransport::endpointUrl("https://cp.example.com///", "/api/x/"), "https://cp.example.com/api/x/");
    EXPECT_EQ(ObserveTransport::endpointUrl("https://cp.example.com/t/", "/api/x/"), "https://cp.example.com/t/api/x/");
    EXPECT_EQ(ObserveTransport::endpointUrl("cp.example.com", "/api/x/"), std::nullopt);
    EXPECT_EQ(ObserveTransport::endpointUrl("", "/api/x/"), std::nullopt);
}

}  // namespace
}  // namespace tervix
