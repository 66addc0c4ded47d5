#include "Platform/Process/HeapTrimmer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "tests/support/WaitFor.h"

namespace tervix::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each look is given the processor time the process used since the one before; the trimmer
// trims only where that is under 5 % of one processor, never while the process is busy.
TEST(HeapTrimmer, TrimsOnlyAtALookThatFindsTheProcessQuiet) {
    const struct {
        const char* name;
        milliseconds used;  // in the 30 s since the last look
        bool trims;
    } looks[] = {
        {"under load on several processors", seconds(75), false},
        {"just over the quiet share", milliseconds(1550), false},
        {"just under it", milliseconds(1450), true},
        {"idle", milliseconds(0), true},
        {"busy again", seconds(20), false},
    };
    ManualScheduler scheduler;
    std::mutex mutex;  // guards the two below, shared with the trimmer's queue
    HeapTrimmer::Sample now{{}, std::chrono::steady_clock::now()};
    std::vector<int> trimmedAtLook;
    std::atomic<int> samples{0};
    HeapTrimmer::Options options;
    options.scheduler = &scheduler;
    options.sample = [&] {
        std::lock_guard lock(mutex);
        ++samples;
        return now;
    };
    options.trim = [&] {
        std::lock_guard lock(mutex);
        trimmedAtLook.push_back(samples - 1);
    };
    const auto trimmer = HeapTrimmer::start(options);

    std::vector<int> expected;
    int look = 0;
    for (const auto& c : looks) {
        ++look;
        {
            std::lock_guard lock(mutex);
            now.processorTime += c.used;
            now.at += options.interval;
        }
        scheduler.advance(options.interval);
        ASSERT_TRUE(testing::waitFor([&] { return samples == look + 1; }, seconds(10))) << c.name;
        if (c.trims) expected.push_back(look);
    }
    // One more look: the queue is serial, so every decision before it has been made.
    scheduler.advance(options.interval);
    ASSERT_TRUE(testing::waitFor([&] { return samples == look + 2; }, seconds(10)));
    std::lock_guard lock(mutex);
    EXPECT_EQ(trimmedAtLook, expected);
}

}  // namespace
}  // namespace tervix::platform
