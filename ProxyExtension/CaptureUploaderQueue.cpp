/*
 * Runs work items on one owned thread: async appends to the ready list, asyncAfter files items in
 * delayed_ by due time and arrival, and the thread promotes due delayed items before taking the
 * front ready one. The lists and the stop flag change only under mutex_, and each change is
 * followed by a notify.
 */
#include "ProxyExtension/CaptureUploaderQueue.h"

#include <future>

namespace tervix {
namespace {

// A clock moved by hand cannot wake the queue, so the queue looks at it this often while a
// delayed item waits.
constexpr std::chrono::milliseconds kInjectedClockPoll{5};

}  // namespace

CaptureUploaderQueue::CaptureUploaderQueue(std::string label, platform::Clock& clock)
    : label_(std::move(label)), clock_(clock), thread_([this] { run(); }) {}

CaptureUploaderQueue::~CaptureUploaderQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void CaptureUploaderQueue::async(Work work) {
    {
        std::lock_guard lock(mutex_);
        // Delayed work whose time has come runs before work that arrives after that time.
        promoteDueLocked();
        ready_.push_back(std::move(work));
    }
    wake_.notify_all();
}

void CaptureUploaderQueue::asyncAfter(std::chrono::milliseconds delay, Work work) {
    {
        std::lock_guard lock(mutex_);
        // The arrival number keeps items due at the same instant in order and gives each one a
        // distinct key.
        delayed_.emplace(std::make_pair(clock_.now() + delay, arrivals_++), std::move(work));
    }
    wake_.notify_all();
}

void CaptureUploaderQueue::sync(const Work& work) {
    std::promise<void> done;
    async([&] {
        work();
        done.set_value();
    });
    // Calling sync from a work item on this queue would wait on itself.
    done.get_future().wait();
}

bool CaptureUploaderQueue::isSystemClock() const {
    return &clock_ == &platform::systemClock();
}

void CaptureUploaderQueue::promoteDueLocked() {
    const platform::TimePoint now = clock_.now();
    while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
        ready_.push_back(std::move(delayed_.begin()->second));
        delayed_.erase(delayed_.begin());
    }
}

void CaptureUploaderQueue::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        promoteDueLocked();
        Work next;
        if (!ready_.empty()) {
            next = std::move(ready_.front());
            ready_.pop_front();
        } else if (delayed_.empty()) {
            wake_.wait(lock);
            continue;
        } else {
            const auto remaining = delayed_.begin()->first.first - clock_.now();
            // An injected clock caps the wait at 5 ms, so a hand-moved clock is seen within one
            // poll.
            wake_.wait_for(lock, isSystemClock()
                                     ? remaining
                                     : std::min<std::chrono::system_clock::duration>(remaining, kInjectedClockPoll));
            continue;
        }
        // Unlocked, so work may enqueue more items.
        lock.unlock();
        next();
        lock.lock();
    }
}

}  // namespace tervix
