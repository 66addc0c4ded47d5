#include "Platform/Dispatch/OrderedDelivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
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

}  // namespace
}  // namespace tervix::platform
