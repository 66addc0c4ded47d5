#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tervix::platform {

// Delayed work. The real scheduler waits on the steady clock; tests use ManualScheduler and
// move time themselves.
class Scheduler {
public:
    using Work = std::function<void()>;
    virtual ~Scheduler() = default;
    // Calls `work` (on a scheduler thread, or the thread that advances a manual scheduler)
    // once `delay` has passed. `work` must only hand itself to a queue.
    virtual void schedule(std::chrono::milliseconds delay, Work work) = 0;
};

// The process-wide scheduler on real time.
Scheduler& realScheduler();

class ManualScheduler final : public Scheduler {
public:
    void schedule(std::chrono::milliseconds delay, Work work) override;
    // Moves time forward and runs everything that has become due, in due order.
    void advance(std::chrono::milliseconds by);
    [[nodiscard]] size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::chrono::milliseconds now_{0};
    std::multimap<std::chrono::milliseconds, Work> due_;
};

}  // namespace tervix::platform
