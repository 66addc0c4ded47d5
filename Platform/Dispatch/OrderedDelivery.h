#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tervix::platform {

// Hands completions to a queue in the order they became ready, whichever threads make them
// ready and hand them over. One thread hands over at a time: a call made meanwhile returns at
// once, and the thread handing over takes what was added behind what it holds, so no
// completion is ever queued, or run, ahead of one that became ready before it.
class OrderedDelivery {
public:
    // How deep the completions run in place already are on the calling thread: each kind of
    // owner keeps its own count (a thread_local in a function).
    using DepthCounter = int& (*)();

    OrderedDelivery(int maxDepth, DepthCounter depth) : maxDepth_(maxDepth), depth_(depth) {}
    OrderedDelivery(const OrderedDelivery&) = delete;
    OrderedDelivery& operator=(const OrderedDelivery&) = delete;

    // A completion that has become ready; call in the order they do.
    void add(DispatchQueue::Work completion);
    [[nodiscard]] bool empty() const;
    // Hands over what has been added. With `inPlace` (the caller runs a turn of `queue`, or any
    // turn for the global queue) a completion runs right here when nothing handed to the queue
    // before it is still waiting to start and this thread is not too deep in completions run in
    // place already; the others are queued, each holding `owner`.
    void deliver(const std::shared_ptr<DispatchQueue>& queue, bool inPlace,
                 const std::shared_ptr<const void>& owner = nullptr);

private:
    const int maxDepth_;
    const DepthCounter depth_;
    mutable std::mutex mutex_;
    std::deque<DispatchQueue::Work> ready_;
    bool handing_ = false;
    // Handed to the queue and not started yet: shared with the queued items, which may start
    // after their owner has gone.
    const std::shared_ptr<std::atomic<int>> queued_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tervix::platform
