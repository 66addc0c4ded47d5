/*
 * Runs delayed work either on one background thread that sleeps until the earliest deadline on the
 * steady clock, or, for the manual scheduler, when a caller moves its own clock forward. Both keep
 * pending work in a multimap keyed by due time, so items due at the same moment run in the order
 * they were scheduled. Each item runs outside the lock, so it may schedule more.
 */
#include "Platform/Dispatch/Scheduler.h"

#include <vector>

namespace tervix::platform {
namespace {

class RealScheduler final : public Scheduler {
public:
    RealScheduler() {
        std::thread([this] { run(); }).detach();
    }

    void schedule(std::chrono::milliseconds delay, Work work) override {
        {
            std::lock_guard lock(mutex_);
            due_.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
        }
        // Wakes the runner so it reads the earliest deadline again, which may now be this item's.
        changed_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (due_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const auto first = due_.begin()->first;
            if (std::chrono::steady_clock::now() < first) {
                // A new item ends this wait early, and the loop then looks at the front again,
                // which may now be earlier.
                changed_.wait_until(lock, first);
                continue;
            }
            Work work = std::move(due_.begin()->second);
            due_.erase(due_.begin());
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<std::chrono::steady_clock::time_point, Work> due_;
};

}  // namespace

Scheduler& realScheduler() {
    // Never destroyed: a timer may still be pending when the process exits.
    static auto* scheduler = new RealScheduler();
    return *scheduler;
}

void ManualScheduler::schedule(std::chrono::milliseconds delay, Work work) {
    std::lock_guard lock(mutex_);
    due_.emplace(now_ + delay, std::move(work));
}

void ManualScheduler::advance(std::chrono::milliseconds by) {
    std::vector<Work> ready;
    {
        std::lock_guard lock(mutex_);
        now_ += by;
        // Work that the items below schedule, even with zero delay, is not collected here and
        // waits for the next advance.
        while (!due_.empty() && due_.begin()->first <= now_) {
            ready.push_back(std::move(due_.begin()->second));
            due_.erase(due_.begin());
        }
    }
    for (auto& work : ready)
        work();
}

size_t ManualScheduler::pending() const {
    std::lock_guard lock(mutex_);
    return due_.size();
}

}  // namespace tervix::platform
