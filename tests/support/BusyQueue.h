#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tervix::testing {

// A serial queue that is always busy, from any thread: it keeps what it is given until the test
// runs it, and never runs work in place. The hooks, each called once, let a test act at the
// moment a caller hands it an item or asks to run work in a turn of it.
class BusyQueue final : public platform::DispatchQueue {
public:
    BusyQueue() : DispatchQueue("dev.tervix.test.busy") {}

    void async(Work work) override {
        if (auto hook = take(givenWork_)) hook();
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
    }
    bool sync(const Work&) override { return false; }
    bool runIfIdle(const Work&) override {
        if (auto hook = take(askedToRunInPlace_)) hook();
        return false;
    }

    void whenGivenWork(Work hook) { set(givenWork_, std::move(hook)); }
    void whenAskedToRunInPlace(Work hook) { set(askedToRunInPlace_, std::move(hook)); }

    [[nodiscard]] size_t size() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    // Runs what it holds, in order, on the calling thread.
    void runAll() {
        std::deque<Work> items;
        {
            std::lock_guard lock(mutex_);
            items.swap(items_);
        }
        for (auto& work : items)
            work();
    }

private:
    Work take(Work& hook) {
        std::lock_guard lock(mutex_);
        return std::exchange(hook, nullptr);
    }
    void set(Work& hook, Work to) {
        std::lock_guard lock(mutex_);
        hook = std::move(to);
    }

    std::mutex mutex_;
    std::deque<Work> items_;
    Work givenWork_;
    Work askedToRunInPlace_;
};

}  // namespace tervix::testing
