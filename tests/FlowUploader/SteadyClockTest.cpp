// The interval clock follows the steady source alone: wall clock steps do not move it.
#include <gtest/gtest.h>

#include "FlowUploader/SteadyClock.h"
#include "tests/FlowUploader/RunnerFixture.h"

namespace tervix::flowuploader::test {
namespace {

TEST(SteadyClock, WallClockStepsDoNotMoveItAndItsScaleSpeedsItUp) {
    platform::ManualClock wall{startTime()};
    std::chrono::steady_clock::time_point steady{std::chrono::hours(5)};
    for (const double scale : {1.0, 20.0}) {
        SCOPED_TRACE(scale);
        wall.set(startTime());
        SteadyClock clock(scale, wall, [&] { return steady; });
        EXPECT_EQ(clock.now(), startTime());
        wall.set(startTime() - 60s);
        steady += 1s;
        EXPECT_EQ(clock.now(), startTime() + 1s * scale);
        wall.set(startTime() + 31min);
        steady += 2s;
        EXPECT_EQ(clock.now(), startTime() + 3s * scale);
    }
}

// Stamps follow the wall clock and intervals the steady one: a step back leaves the flush at
// thirty seconds and the beacon at sixty, and a step forward is no stall.
TEST_F(RunnerTest, Loop_WallClockStepsNeitherDelayFlushesAndBeaconsNorLookLikeAStall) {
    writeProfile(plane_.baseUrl());
    startFromStoredCursor();
    setLogOutput("");
    runner().runPass();  // 19:00:15 by both
    ASSERT_EQ(beacons().size(), 1u);

    wall_.step(-60s);
    setLogOutput(logLine("2026-12-15 11:59:20.000000-0700") + logLine("2026-12-15 11:59:21.000000-0700"));
    for (int pass = 0; pass < 6 && flowBodies().empty(); ++pass)
        runner().runPass();
    ASSERT_EQ(flowBodies().size(), 1u) << "not flushed within thirty seconds of the lines";
    EXPECT_EQ(flowBodies()[0]["events"].size(), 2u);

    wall_.step(-1h);
    const size_t before = beacons().size();
    for (int pass = 0; pass < 12 && beacons().size() == before; ++pass)
        runner().runPass();
    EXPECT_EQ(beacons().size(), before + 1) << "no beacon within sixty seconds";

    wall_.step(31min);
    EXPECT_FALSE(runner().watchdogCheck());
    EXPECT_TRUE(exits_.empty());
    EXPECT_FALSE(sink_->contains("main loop stalled"));
}

}  // namespace
}  // namespace tervix::flowuploader::test
