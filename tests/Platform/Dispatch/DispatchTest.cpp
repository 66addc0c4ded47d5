/*
 * Checks several dispatch behaviours. Serial queues keep order and never overlap items. sync and
 * runIfIdle run in place on the caller's thread. A sync from a queue's own item is refused.
 * Delayed work and DispatchTimer fire under a ManualScheduler, advanced by hand, whose pending
 * count shows armed timers, so nothing sleeps. An empty queue->sync serves as a barrier that waits
 * for every earlier item.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/DispatchTimer.h"
#include "Platform/Dispatch/Scheduler.h"
#include "tests/support/BoundedWaits.h"

namespace tervix::platform {
namespace {

TEST(DispatchQueue, SerialQueueRunsOneItemAtATimeInOrder) {
    auto queue = DispatchQueue::serial("dev.tervix.test");
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> producers;
    // Four threads submit 250 items each at once; the running counter catches any overlap. Only
    // producer 0's items are recorded, since different producers interleave freely but each
    // producer's own items must stay in submission order.
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 250; ++i) {
                queue->async([&, p, i] {
                    if (running.fetch_add(1) != 0) overlapped = true;
                    if (p == 0) order.push_back(i);
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : producers)
        t.join();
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
        current = queue->isCurrent();
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue->isCurrent());
}

TEST(DispatchQueue, RunIfIdleRunsInPlaceOnlyOnAnIdleSerialQueue) {
    auto queue = DispatchQueue::serial("dev.tervix.test");
    bool current = false;
    // On an idle serial queue the work runs now, with isCurrent true inside it.
    EXPECT_TRUE(queue->runIfIdle([&] { current = queue->isCurrent(); }));
    EXPECT_TRUE(current);
    // What the work queues for the queue runs on the same thread before runIfIdle returns.
    std::thread::id queuedRanOn;
    // An item queued from inside that work runs on this same thread before runIfIdle returns.
    EXPECT_TRUE(queue->runIfIdle([&] { queue->async([&] { queuedRanOn = std::this_thread::get_id(); }); }));
    EXPECT_EQ(queuedRanOn, std::this_thread::get_id());
    // Busy: the work is neither run nor queued, and the item in progress keeps the queue.
    std::promise<void> release;
    std::promise<void> started;
    // Holds the queue busy until release, so runIfIdle meets a running item.
    queue->async([&] {
        started.set_value();
        (void)testing::settlesWithin(release.get_future());
    });
    ASSERT_TRUE(testing::settlesWithin(started.get_future()));
    bool ran = false;
    EXPECT_FALSE(queue->runIfIdle([&] { ran = true; }));
    release.set_value();
    queue->sync([] {});
    EXPECT_FALSE(ran);
    // The global queue is not serial, so runIfIdle refuses there too.
    EXPECT_FALSE(DispatchQueue::global()->runIfIdle([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(DispatchQueue, DelayedWorkWaitsForTheInjectedClock) {
    ManualScheduler scheduler;
    auto queue = DispatchQueue::serial("dev.tervix.test");
    std::promise<void> ran;
    queue->asyncAfter(
        std::chrono::seconds(5), [&] { ran.set_value(); }, scheduler);
    // 4999 ms leaves the item pending; one more millisecond reaches the 5 s exactly.
    scheduler.advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(scheduler.pending(), 1u);
    scheduler.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(scheduler.pending(), 0u);
    EXPECT_TRUE(testing::settlesWithin(ran.get_future()));
}

TEST(DispatchQueue, SyncFromItsOwnQueueIsRefusedInsteadOfDeadlocking) {
    auto queue = DispatchQueue::serial("dev.tervix.test");
    bool innerRan = false;
    bool answered = true;
    // Both the in-place path (idle queue) and the pool path must refuse.
    EXPECT_TRUE(queue->sync([&] { answered = queue->sync([&] { innerRan = true; }); }));
    EXPECT_FALSE(answered);
    std::promise<bool> fromPool;
    queue->async([&] { fromPool.set_value(queue->sync([&] { innerRan = true; })); });
    EXPECT_EQ(testing::valueWithin(fromPool.get_future()), false);
    EXPECT_FALSE(innerRan);
    // Another queue's item may wait for this one.
    auto other = DispatchQueue::serial("dev.tervix.other");
    // Waiting on a different queue is allowed.
    EXPECT_TRUE(other->sync([&] { EXPECT_TRUE(queue->sync([&] { innerRan = true; })); }));
    EXPECT_TRUE(innerRan);
}

TEST(DispatchTimer, FiresOnItsQueueEveryIntervalFromStartUntilDestroyed) {
    using std::chrono::milliseconds;
    ManualScheduler scheduler;
    auto queue = DispatchQueue::serial("dev.tervix.test");
    std::atomic<int> fired{0};
    std::atomic<bool> offQueue{false};
    auto timer = std::make_unique<DispatchTimer>(
        queue, milliseconds(1000),
        [&] {
            if (!queue->isCurrent()) offQueue = true;
            ++fired;
        },
        scheduler);
    // Before start nothing is armed, so time passing fires nothing.
    scheduler.advance(milliseconds(5000));
    EXPECT_EQ(scheduler.pending(), 0u) << "armed before start";
    timer->start();
    // A second start arms no second chain; pending stays at 1 below.
    timer->start();
    scheduler.advance(milliseconds(999));
    queue->sync([] {});
    EXPECT_EQ(fired, 0);
    for (int expected = 1; expected <= 3; ++expected) {
        // The first fire comes at 1000 ms, after 999 plus 1; each later one comes 1000 ms after
        // it.
        scheduler.advance(milliseconds(expected == 1 ? 1 : 1000));
        queue->sync([] {});
        EXPECT_EQ(fired, expected);
    }
    EXPECT_EQ(scheduler.pending(), 1u) << "a second start armed a second chain";
    // Destroying the timer cancels its pending fire, so 10 s more add no fires.
    timer.reset();
    scheduler.advance(milliseconds(10000));
    queue->sync([] {});
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(scheduler.pending(), 0u);
    EXPECT_FALSE(offQueue);
}

}  // namespace
}  // namespace tervix::platform
