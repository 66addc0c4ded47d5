#include "Platform/Dispatch/OrderedDelivery.h"

#include <utility>

namespace tervix::platform {

void OrderedDelivery::add(DispatchQueue::Work completion) {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(completion));
}

bool OrderedDelivery::empty() const {
    std::lock_guard lock(mutex_);
    return ready_.empty();
}

void OrderedDelivery::deliver(const std::shared_ptr<DispatchQueue>& queue, bool inPlace,
                              const std::shared_ptr<const void>& owner) {
    std::unique_lock lock(mutex_);
    if (handing_) return;
    handing_ = true;
    while (!ready_.empty()) {
        auto completion = std::move(ready_.front());
        ready_.pop_front();
        int& depth = depth_();
        if (inPlace && *queued_ == 0 && depth < maxDepth_) {
            // It starts before anything behind it can be handed over, and what it makes ready in
            // turn is handed over by whichever thread comes next.
            handing_ = false;
            lock.unlock();
            ++depth;
            completion();
            --depth;
            lock.lock();
            if (handing_) return;
            handing_ = true;
            continue;
        }
        // Counted before it is queued, so nothing behind it runs in place before it has started.
        ++*queued_;
        lock.unlock();
        queue->async([queued = queued_, owner, completion = std::move(completion)] {
            --*queued;
            completion();
        });
        lock.lock();
    }
    handing_ = false;
}

}  // namespace tervix::platform
