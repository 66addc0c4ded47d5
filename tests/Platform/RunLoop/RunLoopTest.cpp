/*
 * Exercises the run loop on a virtual clock, where runFor and advance move time without sleeping,
 * and on the real clock, where work can arrive from another thread. The cases pin the order of
 * posts, timers and work posted by work, how repeating timers keep or skip their schedule,
 * cancellation, posters that outlive their loop, and ScopedMainRunLoop taking the place of
 * RunLoop::main for its scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Platform/RunLoop/RunLoop.h"

namespace tervix::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunLoop, VirtualClockRunsPostsThenTimersInDueOrderWithoutWaiting) {
    RunLoop loop(RunLoop::Clock::virtualTime);
    std::vector<std::string> order;
    loop.postAfter(4000ms, [&] { order.push_back("4.0s@" + std::to_string(loop.now().count())); });
    loop.postAfter(1000ms, [&] {
        order.push_back("1.0s");
        // Work posted by work runs in the same slice.
        loop.post([&] { order.push_back("posted by 1.0s"); });
    });
    loop.post([&] { order.push_back("post"); });
    const auto started = std::chrono::steady_clock::now();
    // Stops one millisecond short of the 4 s timer, so it must not have fired yet.
    loop.runFor(3999ms);
    EXPECT_EQ(order, (std::vector<std::string>{"post", "1.0s", "posted by 1.0s"}));
    // The extra millisecond reaches 4000, and now() read inside the timer gives exactly 4000.
    loop.runFor(1ms);
    EXPECT_EQ(order.back(), "4.0s@4000");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(RunLoop, RepeatingTimerKeepsItsScheduleUntilCancelled) {
    RunLoop loop(RunLoop::Clock::virtualTime);
    std::vector<long> ticks;
    // Declared before the call so the callback can capture it by reference and cancel its own
    // timer on the third tick.
    RunLoop::TimerId timer = 0;
    timer = loop.addRepeatingTimer(10000ms, [&] {
        ticks.push_back(static_cast<long>(loop.now().count()));
        if (ticks.size() == 3) loop.cancelTimer(timer);
    });
    const auto cancelled = loop.postAfter(5000ms, [&] { ticks.push_back(-1); });
    loop.cancelTimer(cancelled);
    // 100 s would allow ten ticks; the self-cancel leaves three, and the 5 s post cancelled above
    // never runs.
    loop.runFor(100000ms);
    EXPECT_EQ(ticks, (std::vector<long>{10000, 20000, 30000}));
}

TEST(RunLoop, RepeatingTimerSkipsFiringsMissedWhileTheLoopWasBusy) {
    // A 100 ms timer held up for 1 s, by its own first run or by other work due with it, fires
    // once late, then on its own schedule again.
    for (const bool ownRunIsSlow : {true, false}) {
        SCOPED_TRACE(ownRunIsSlow ? "slow timer run" : "slow other work");
        RunLoop loop(RunLoop::Clock::virtualTime);
        std::vector<long> ticks;
        // Due at the same 100 ms as the timer's first firing and run ahead of it, so the timer
        // first sees the clock at 1100.
        if (!ownRunIsSlow) loop.postAfter(100ms, [&] { loop.advance(1000ms); });
        loop.addRepeatingTimer(100ms, [&] {
            ticks.push_back(static_cast<long>(loop.now().count()));
            // Moves virtual time to 1100 as if this run took a second; the firings due at 200 to
            // 1000 are dropped rather than run in a burst.
            if (ownRunIsSlow && ticks.size() == 1) loop.advance(1000ms);
        });
        loop.runFor(1300ms);
        const std::vector<long> expected =
            ownRunIsSlow ? std::vector<long>{100, 1100, 1200, 1300} : std::vector<long>{1100, 1200, 1300};
        EXPECT_EQ(ticks, expected);
    }
}

TEST(RunLoop, RealClockWaitsForWorkPostedFromOtherThreadsAndStops) {
    RunLoop loop;
    std::atomic<bool> ranOnLoop{false};
    // The poster is taken by value, so the thread holds its own copy and never touches the loop
    // object directly.
    std::thread poster([&, post = loop.poster()] {
        std::this_thread::sleep_for(30ms);
        post([&] { ranOnLoop = loop.isCurrent(); });
    });
    EXPECT_TRUE(loop.runUntil([&] { return ranOnLoop.load(); }, 5s));
    poster.join();
    EXPECT_FALSE(loop.isCurrent());

    // run() returns once work on the loop stops it; a timer on real time fires in between.
    bool fired = false;
    loop.postAfter(20ms, [&] {
        fired = true;
        loop.stop();
    });
    loop.run();
    EXPECT_TRUE(fired);
}

TEST(RunLoop, PosterOutlivesItsLoop) {
    std::function<void(RunLoop::Work)> post;
    {
        RunLoop loop;
        post = loop.poster();
    }
    bool ran = false;
    post([&] { ran = true; });  // dropped, not a crash
    EXPECT_FALSE(ran);
}

TEST(RunLoop, ScopedMainLoopStandsInForTheMainLoop) {
    RunLoop& process = RunLoop::main();
    {
        RunLoop loop(RunLoop::Clock::virtualTime);
        ScopedMainRunLoop scope(loop);
        EXPECT_EQ(&RunLoop::main(), &loop);
    }
    EXPECT_EQ(&RunLoop::main(), &process);
}

}  // namespace
}  // namespace tervix::platform
