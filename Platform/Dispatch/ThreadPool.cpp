#include "Platform/Dispatch/ThreadPool.h"

#include <algorithm>

namespace tervix::platform {

ThreadPool& ThreadPool::shared() {
    // Callers may block (a synchronous question to another queue), so the pool is wider than
    // the machine; work is short and mostly waits on sockets.
    static auto* pool = new ThreadPool(std::max<size_t>(16, 2 * std::thread::hardware_concurrency()));
    return *pool;
}

ThreadPool::ThreadPool(size_t threads) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { run(); });
        threads_.back().detach();
    }
}

void ThreadPool::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    ready_.notify_one();
}

void ThreadPool::run() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !work_.empty(); });
            work = std::move(work_.front());
            work_.pop_front();
        }
        work();
    }
}

}  // namespace tervix::platform
