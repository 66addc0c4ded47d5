#include "Platform/Dispatch/OrderedDelivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "tests/support/BoundedWaits.h"
#include "tests/support/BusyQueue.h"
#include "tests/support/WaitFor.h"

namespace tervix::platform {
namespace {

using namespace std::chrono_literals;

int& orderedDeliveryDepth() {
    thread_local int depth = 0;
    return depth;
}

// A completion made ready while another thread is handing the one before it to the queue is
// left to that thread, which queues it behind.
TEST(OrderedDelivery, ACompletionReadyWhileAnotherIsHandedOverGoesBehindIt) {
    OrderedDelivery delivery(8, orderedDeliveryDepth);
    auto queue = std::make_shared<testing::BusyQueue>();
    std::promise<void> handing;
    std::promise<void> release;
    queue->whenGivenWork([&, released = release.get_future().share()] {
        handing.set_value();
        (void)testing::settlesWithin(released);
    });
    std::vector<int> ran;
    delivery.add([&] { ran.push_back(1); });
    std::thread first([&] { delivery.deliver(queue, false); });
    ASSERT_TRUE(testing::settlesWithin(handing.get_future()));
    delivery.add([&] { ran.push_back(2); });
    delivery.deliver(queue, false);
    EXPECT_EQ(queue->size(), 0u) << "queued while the first was being handed over";
    release.set_value();
    first.join();
    EXPECT_EQ(queue->size(), 2u);
    queue->runAll();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A caller in a turn of the queue runs a completion in place only when none handed to the
// queue before it is still waiting there.
TEST(OrderedDelivery, InPlaceOnlyBehindNothingQueued) {
    OrderedDelivery delivery(8, orderedDeliveryDepth);
    auto queue = DispatchQueue::serial("dev.tervix.test.ordered");
    std::mutex mutex;
    std::vector<int> ran;
    auto note = [&](int completion) {
        return [&, completion] {
            std::lock_guard lock(mutex);
            ran.push_back(completion);
        };
    };
    auto ranSoFar = [&] {
        std::lock_guard lock(mutex);
        return ran;
    };
    std::promise<std::vector<int>> behindQueued;
    queue->async([&] {
        delivery.add(note(1));
        delivery.deliver(queue, false);
        delivery.add(note(2));
        delivery.deliver(queue, true);
        behindQueued.set_value(ranSoFar());
    });
    EXPECT_EQ(testing::valueWithin(behindQueued.get_future()), std::vector<int>{});
    ASSERT_TRUE(testing::waitFor([&] { return ranSoFar().size() == 2; }, 10s));
    std::promise<std::vector<int>> behindNothing;
    queue->async([&] {
        delivery.add(note(3));
        delivery.deliver(queue, true);
        behindNothing.set_value(ranSoFar());
    });
    EXPECT_EQ(testing::valueWithin(behindNothing.get_future()), (std::vector<int>{1, 2, 3}));
}

// A thread that ran a completion in place finds, once it is done, another thread handing over
// what was made ready meanwhile: it leaves the rest to that thread, which queues it in order.
TEST(OrderedDelivery, AfterRunningInPlaceATakenOverHandingIsLeftToItsThread) {
    OrderedDelivery delivery(8, orderedDeliveryDepth);
    auto queue = std::make_shared<testing::BusyQueue>();
    std::mutex mutex;
    std::vector<int> ran;
    auto note = [&](int completion) {
        std::lock_guard lock(mutex);
        ran.push_back(completion);
    };
    std::promise<void> firstStarted;
    std::promise<void> firstMayEnd;
    delivery.add([&, mayEnd = firstMayEnd.get_future().share()] {
        note(1);
        firstStarted.set_value();
        (void)testing::settlesWithin(mayEnd);
    });
    std::thread inPlace([&] { delivery.deliver(queue, true); });
    ASSERT_TRUE(testing::settlesWithin(firstStarted.get_future()));

    // A second thread takes over and is held while it hands the second completion to the queue.
    std::promise<void> handing;
    std::promise<void> release;
    queue->whenGivenWork([&, released = release.get_future().share()] {
        handing.set_value();
        (void)testing::settlesWithin(released);
    });
    delivery.add([&] { note(2); });
    std::thread takeOver([&] { delivery.deliver(queue, false); });
    ASSERT_TRUE(testing::settlesWithin(handing.get_future()));
    delivery.add([&] { note(3); });

    firstMayEnd.set_value();
    inPlace.join();
    release.set_value();
    takeOver.join();
    queue->runAll();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// Completions that each make the next one ready and hand it over in place run nested only to
// the depth given; the rest of the chain goes through the queue, still in order.
TEST(OrderedDelivery, AChainOfInPlaceCompletionsNeverPassesTheDepth) {
    constexpr int kMaxDepth = 3;
    constexpr int kChain = 10;
    OrderedDelivery delivery(kMaxDepth, orderedDeliveryDepth);
    auto queue = std::make_shared<testing::BusyQueue>();
    std::vector<int> ran;
    int deepest = 0;
    std::function<void(int)> link = [&](int completion) {
        ran.push_back(completion);
        deepest = std::max(deepest, orderedDeliveryDepth());
        if (completion == kChain) return;
        delivery.add([&, next = completion + 1] { link(next); });
        delivery.deliver(queue, true);
    };
    delivery.add([&] { link(1); });
    delivery.deliver(queue, true);
    EXPECT_EQ(deepest, kMaxDepth);
    EXPECT_EQ(ran.size(), static_cast<size_t>(kMaxDepth));
    for (int turn = 0; turn < kChain && queue->size() > 0; ++turn)
        queue->runAll();
    EXPECT_EQ(deepest, kMaxDepth);
    std::vector<int> inOrder(kChain);
    std::iota(inOrder.begin(), inOrder.end(), 1);
    EXPECT_EQ(ran, inOrder);
}

}  // namespace
}  // namespace tervix::platform
