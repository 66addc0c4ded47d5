#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tervix::platform {

// The threads dispatch queues run on. A pool starts threads as work arrives and finds none of
// them idle, up to its maximum, so work that blocks (a child that runs for a minute, a slow
// request) does not hold back what comes after it; a thread idle for `idleTimeout` ends while
// the pool holds more than its minimum. The process's pools are never torn down, so work
// queued during exit never meets a destroyed pool.
class ThreadPool {
public:
    struct Limits {
        size_t minimum = 0;
        size_t maximum = 1;
        std::chrono::milliseconds idleTimeout{15000};
    };

    // The strands of the serial queues: a fixed set of threads.
    static ThreadPool& shared();

    explicit ThreadPool(const Limits& limits);
    // Threads end after the item they run; queued items that never started are dropped.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> work);
    // Threads alive now.
    [[nodiscard]] size_t size() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tervix::platform
