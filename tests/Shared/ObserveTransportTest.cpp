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
    void SetUp() override {
        ActivityLog::setComponent(ActivityLog::Component::CoworkWatcher);
        platform::setLogSink(sink_);
    }
    void TearDown() override {
        platform::setLogSink(nullptr);
        ActivityLog::setComponent(ActivityLog::Component::Hook);
    }

    ObserveTransport transport() {
        ObserveTransportOptions options;
        options.http = &fake_;
        options.clock = &clock_;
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

TEST_F(ObserveTransportTest, TheCallerNamesItsFailureLinesAndSummaries) {
    FakeHttpAnswer clientError;
    clientError.status = 422;
    fake_.push(clientError);
    EXPECT_FALSE(transport().post("/api/v1/observe/runs/daily/", {{"a", 1}}, ""));
    EXPECT_TRUE(sink_->contains("4xx 422 on /api/v1/observe/runs/daily/ — non-retryable"));

    FakeHttpAnswer refused;
    refused.error = "Connection refused";
    for (int i = 0; i < 3; ++i)
        fake_.push(refused);
    EXPECT_FALSE(transport().post("/api/v1/observe/runs/r/steps/", {{"steps", {1, 2}}}, "2 steps"));
    EXPECT_TRUE(sink_->contains("transport failure after 3 attempts: /api/v1/observe/runs/r/steps/"));
    EXPECT_EQ(sink_->entries().size(), 2u);
    EXPECT_EQ(sink_->entries()[0].level, platform::LogLevel::Error);

    const auto entries = testing::activityEntries(ActivityLog::Component::CoworkWatcher);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0]["daemon"], "cowork-watcher");
    EXPECT_EQ(entries[0]["url"], "https://cp.example.com/api/v1/observe/runs/daily/");
    EXPECT_FALSE(entries[0].contains("summary"));
    EXPECT_EQ(entries[3]["summary"], "2 steps");
    EXPECT_EQ(fake_.requests()[0].body, R"({"a":1})");
}

TEST(ObserveTransportUrl, StripsSlashesFromBothEndsOfTheBase) {
    EXPECT_EQ(ObserveTransport::endpointUrl("https://cp.example.com///", "/api/x/"), "https://cp.example.com/api/x/");
    EXPECT_EQ(ObserveTransport::endpointUrl("https://cp.example.com/t/", "/api/x/"), "https://cp.example.com/t/api/x/");
    EXPECT_EQ(ObserveTransport::endpointUrl("cp.example.com", "/api/x/"), std::nullopt);
    EXPECT_EQ(ObserveTransport::endpointUrl("", "/api/x/"), std::nullopt);
}

}  // namespace
}  // namespace tervix
