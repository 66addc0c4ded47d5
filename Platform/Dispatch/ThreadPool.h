#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tervix::platform {

// The threads every dispatch queue runs on. One pool for the process, never torn down, so
// work queued during exit never meets a destroyed pool.
class ThreadPool {
public:
    static ThreadPool& shared();

    void post(std::function<void()> work);
    [[nodiscard]] size_t size() const { return threads_.size(); }

private:
    explicit ThreadPool(size_t threads);
    void run();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;
    std::vector<std::thread> threads_;
};

}  // namespace tervix::platform
