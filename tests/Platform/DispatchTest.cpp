/*
 * Checks DispatchQueue behaviour: a serial queue fed from four threads runs one item at a time and
 * keeps each thread's order, sync on an idle queue runs on the caller's thread while counting as
 * the queue, runIfIdle runs work in place only on an idle serial queue and never queues it, and
 * asyncAfter with a ManualScheduler fires only once the injected clock reaches the delay. Each
 * test makes its own serial queue, and an empty sync serves as a barrier before results are
 * checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/Scheduler.h"

namespace tervix::platform {
namespace {

TEST(DispatchQueue, SerialQueueRunsOneItemAtATimeInOrder) {
    auto queue = DispatchQueue::serial("dev.tervix.test");
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 250; ++i) {
                queue->async([&, p, i] {
                    // fetch_add returns the count before this item entered, so any nonzero value
                    // means another item was inside its body at the same moment.
                    if (running.fetch_add(1) != 0) overlapped = true;
                    // Only producer 0's items are recorded, because only items posted from one
                    // thread have a fixed relative order; the vector is written without a lock,
                    // which holds only while the queue runs one item at a time.
                    if (p == 0) order.push_back(i);
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : producers)
        t.join();
    // An empty sync returns only after every item queued before it has run, so all 1000 items are
    // done before the checks.
    queue->sync([] {});
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 250u);
    for (int i = 0; i < 250; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(DispatchQueue, SyncOnAnIdleQueueRunsOnTheCallersThreadAsTheQueue) {
    auto queue = DispatchQueue::serial("dev.tervix.test");
    std::thread::id ranOn;
    bool current = false;
    queue->sync([&] {
        ranOn = std::this_thread::get_id();
        // Although this runs on the test's own thread, isCurrent must report the queue for the
        // length of the sync.
        current = queue->isCurrent();
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(current);
    // Once sync returns, the caller's thread no longer counts as the queue.
    EXPECT_FALSE(queue->isCurrent());
}

TEST(DispatchQueue, RunIfIdleRunsInPlaceOnlyOnAnIdleSerialQueue) {
    auto queue = DispatchQueue::serial("dev.tervix.test");
    bool current = false;
    // A true result means the work was run in place, here on an idle queue.
    EXPECT_TRUE(queue->runIfIdle([&] { current = queue->isCurrent(); }));
    EXPECT_TRUE(current);
    // Busy: the work is neither run nor queued, and the item in progress keeps the queue.
    std::promise<void> release;
    std::promise<void> started;
    queue->async([&] {
        started.set_value();
        release.get_future().wait();
    });
    // Waiting for the item to start makes sure the queue is busy before runIfIdle is tried.
    started.get_future().wait();
    bool ran = false;
    EXPECT_FALSE(queue->runIfIdle([&] { ran = true; }));
    release.set_value();
    // The barrier lets any queued copy of the work run; ran staying false proves runIfIdle did not
    // queue it.
    queue->sync([] {});
    EXPECT_FALSE(ran);
    // The global queue refuses too, even with nothing known to be running on it.
    EXPECT_FALSE(DispatchQueue::global()->runIfIdle([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(DispatchQueue, DelayedWorkWaitsForTheInjectedClock) {
    ManualScheduler scheduler;
    auto queue = DispatchQueue::serial("dev.tervix.test");
    std::promise<void> ran;
    queue->asyncAfter(
        std::chrono::seconds(5), [&] { ran.set_value(); }, scheduler);
    // 4999 ms is one short of the 5 s delay, so the work must still be pending.
    scheduler.advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(scheduler.pending(), 1u);
    // The last millisecond reaches 5 s and the scheduler hands the work over; the wait below
    // proves it then runs on the queue.
    scheduler.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(scheduler.pending(), 0u);
    ran.get_future().wait();
}

}  // namespace
}  // namespace tervix::platform
