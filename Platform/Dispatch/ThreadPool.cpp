#include "Platform/Dispatch/ThreadPool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tervix::platform {

// Shared with the threads, which may outlive the pool object by the item they are running.
struct ThreadPool::State {
    explicit State(const Limits& l) : limits(l) {}

    Limits limits;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> work;
    size_t live = 0;
    size_t idle = 0;  // threads waiting for work
    bool closed = false;

    // A thread more when the queued work outnumbers the idle threads (those woken but not yet
    // back under the lock still count as idle, so one wake-up never serves two items).
    static void growLocked(const std::shared_ptr<State>& state) {
        if (state->work.size() > state->idle && state->live < state->limits.maximum) startLocked(state);
    }

    static void startLocked(const std::shared_ptr<State>& state) {
        try {
            std::thread([state] { run(state); }).detach();
            ++state->live;
        } catch (const std::system_error&) {
            // Out of threads for now: the work waits for one of the threads there are.
        }
    }

    static void run(const std::shared_ptr<State>& state) {
        std::unique_lock lock(state->mutex);
        for (;;) {
            if (state->work.empty() && !state->closed) {
                ++state->idle;
                const bool woken = state->ready.wait_for(lock, state->limits.idleTimeout,
                                                         [&] { return !state->work.empty() || state->closed; });
                --state->idle;
                if (!woken && state->live > state->limits.minimum) break;
                continue;
            }
            if (state->closed) break;
            auto item = std::move(state->work.front());
            state->work.pop_front();
            lock.unlock();
            item();
            item = nullptr;  // its captures are released outside the lock too
            lock.lock();
        }
        --state->live;
    }
};

ThreadPool& ThreadPool::shared() {
    // Serial queues may block on one another (a synchronous question to another queue), so the
    // set is wider than the machine; their work is short and mostly waits on sockets.
    static auto* pool = [] {
        const size_t threads = std::max<size_t>(16, 2 * std::thread::hardware_concurrency());
        return new ThreadPool(Limits{threads, threads, std::chrono::milliseconds(15000)});
    }();
    return *pool;
}

ThreadPool::ThreadPool(const Limits& limits) : state_(std::make_shared<State>(limits)) {
    state_->limits.maximum = std::max<size_t>(1, std::max(limits.minimum, limits.maximum));
    std::lock_guard lock(state_->mutex);
    for (size_t i = 0; i < state_->limits.minimum; ++i)
        State::startLocked(state_);
}

ThreadPool::~ThreadPool() {
    std::deque<std::function<void()>> dropped;  // destroyed outside the lock: captures may post
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        dropped.swap(state_->work);
    }
    state_->ready.notify_all();
}

void ThreadPool::post(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->work.push_back(std::move(work));
        State::growLocked(state_);
    }
    state_->ready.notify_one();
}

size_t ThreadPool::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->live;
}

}  // namespace tervix::platform
