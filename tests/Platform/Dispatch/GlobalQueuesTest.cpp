#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/ThreadPool.h"
#include "tests/support/WaitFor.h"

namespace tervix::platform {
namespace {

using namespace std::chrono_literals;

// Holds the items that wait on it until released; counts those that got that far.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        arrived_.notify_all();
        open_.wait(lock, [&] { return released_; });
    }
    bool waitForWaiting(int count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return waiting_ >= count; });
    }
    int waiting() {
        const std::lock_guard lock(mutex_);
        return waiting_;
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        open_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::condition_variable open_;
    int waiting_ = 0;
    bool released_ = false;
};

// More blocked utility items than the machine has threads to spare all run at once, and while
// they block, work of the other two classes still runs at once.
TEST(GlobalQueues, BlockedUtilityWorkHoldsBackNoOtherClass) {
    constexpr int kBlocked = 40;
    // Shared with the items: they still leave its wait after the test has returned.
    const auto gate = std::make_shared<Gate>();
    for (int i = 0; i < kBlocked; ++i)
        DispatchQueue::global(QualityOfService::utility)->async([gate] { gate->wait(); });
    EXPECT_TRUE(gate->waitForWaiting(kBlocked, 30s)) << gate->waiting() << " of " << kBlocked << " started";

    std::atomic<int> ran{0};
    for (const auto quality : {QualityOfService::userInitiated, QualityOfService::standard}) {
        DispatchQueue::global(quality)->async([&ran, quality] {
            if (DispatchQueue::global(quality)->isCurrent()) ++ran;
        });
    }
    DispatchQueue::global()->async([&] { ++ran; });
    EXPECT_TRUE(testing::waitFor([&] { return ran == 3; }, 30s));
    gate->release();

    EXPECT_NE(DispatchQueue::global(QualityOfService::utility), DispatchQueue::global());
    EXPECT_EQ(DispatchQueue::global(QualityOfService::standard), DispatchQueue::global());
}

// A pool grows to its maximum while items block and queues the rest; a thread that finishes
// takes the next item; idle threads end down to the minimum.
TEST(ThreadPool, GrowsWhileItemsBlockUpToItsMaximumAndShrinksWhenIdle) {
    ThreadPool pool(ThreadPool::Limits{1, 3, 100ms});
    EXPECT_EQ(pool.size(), 1U);
    Gate gate;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i) {
        pool.post([&] {
            gate.wait();
            const std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            ++done;
        });
    }
    EXPECT_TRUE(gate.waitForWaiting(3, 10s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gate.waiting(), 3) << "more items started than the pool has threads";
    EXPECT_EQ(pool.size(), 3U);
    gate.release();
    EXPECT_TRUE(testing::waitFor([&] { return done == 5; }, 10s));
    EXPECT_LE(threads.size(), 3U);
    EXPECT_TRUE(testing::waitFor([&] { return pool.size() == 1; }, 10s));
}

// Items one after the other reuse the idle thread instead of starting new ones.
TEST(ThreadPool, SequentialItemsReuseAnIdleThread) {
    ThreadPool pool(ThreadPool::Limits{0, 8, 10s});
    std::set<std::thread::id> threads;
    for (int i = 0; i < 20; ++i) {
        std::atomic<bool> ran{false};
        pool.post([&] {
            threads.insert(std::this_thread::get_id());
            ran = true;
        });
        ASSERT_TRUE(testing::waitFor([&] { return ran.load(); }, 10s));
        // Back in its wait before the next item comes.
        ASSERT_TRUE(testing::waitFor([&] { return pool.size() == 1; }, 10s));
    }
    EXPECT_EQ(threads.size(), 1U);
}

}  // namespace
}  // namespace tervix::platform
