#include "Platform/Dispatch/DispatchQueue.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

#include "Platform/Dispatch/Scheduler.h"
#include "Platform/Dispatch/ThreadPool.h"

namespace tervix::platform {
namespace {

thread_local const DispatchQueue* currentQueue = nullptr;

class CurrentQueueScope {
public:
    explicit CurrentQueueScope(const DispatchQueue* queue) : previous_(std::exchange(currentQueue, queue)) {}
    ~CurrentQueueScope() { currentQueue = previous_; }
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

private:
    const DispatchQueue* previous_;
};

// A strand: items run one at a time on whichever pool thread picks the strand up.
class SerialQueue final : public DispatchQueue {
public:
    explicit SerialQueue(std::string label) : DispatchQueue(std::move(label)) {}

    void async(Work work) override {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(work));
            if (running_) return;
            running_ = true;
        }
        scheduleDrain();
    }

    bool sync(const Work& work) override {
        if (isCurrent()) return false;
        if (runIfIdle(work)) return true;
        std::mutex doneMutex;
        std::condition_variable doneSignal;
        bool done = false;
        async([&] {
            work();
            std::lock_guard lock(doneMutex);
            done = true;
            doneSignal.notify_one();
        });
        std::unique_lock lock(doneMutex);
        doneSignal.wait(lock, [&] { return done; });
        return true;
    }

    bool runIfIdle(const Work& work) override {
        {
            std::lock_guard lock(mutex_);
            if (running_ || !items_.empty()) return false;
            running_ = true;
        }
        {
            CurrentQueueScope scope(this);
            work();
        }
        // What came meanwhile, mostly what the work queued for itself, runs here too: handing
        // it to the pool would only wake another thread for it.
        drain();
        return true;
    }

private:
    static constexpr int kItemsPerTurn = 64;

    void scheduleDrain() {
        ThreadPool::shared().post(
            [self = std::static_pointer_cast<SerialQueue>(shared_from_this())] { self->drain(); });
    }

    void drain() {
        CurrentQueueScope scope(this);
        for (int i = 0; i < kItemsPerTurn; ++i) {
            Work work;
            {
                std::lock_guard lock(mutex_);
                if (items_.empty()) {
                    running_ = false;
                    return;
                }
                work = std::move(items_.front());
                items_.pop_front();
            }
            work();
        }
        // Give other strands a turn on this thread.
        scheduleDrain();
    }

    std::mutex mutex_;
    std::deque<Work> items_;
    bool running_ = false;
};

class GlobalQueue final : public DispatchQueue {
public:
    GlobalQueue(std::string label, ThreadPool& pool) : DispatchQueue(std::move(label)), pool_(pool) {}

    void async(Work work) override {
        pool_.post([this, work = std::move(work)] {
            CurrentQueueScope scope(this);
            work();
        });
    }

    bool sync(const Work& work) override {
        CurrentQueueScope scope(this);
        work();
        return true;
    }

    bool runIfIdle(const Work&) override { return false; }

private:
    ThreadPool& pool_;
};

// Threads of one class: enough for tens of items blocked at once (installs, enrolment and
// children wait for tens of seconds), bounded all the same; idle ones end after a while.
std::shared_ptr<DispatchQueue> makeGlobal(std::string label) {
    const size_t maximum = std::max<size_t>(64, 4 * std::thread::hardware_concurrency());
    auto* pool = new ThreadPool(ThreadPool::Limits{0, maximum, std::chrono::seconds(15)});  // never torn down
    return std::make_shared<GlobalQueue>(std::move(label), *pool);
}

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label) {
    return std::make_shared<SerialQueue>(std::move(label));
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(QualityOfService quality) {
    // Never destroyed: work may still be queued on them while the process exits.
    static auto* queues = new std::shared_ptr<DispatchQueue>[3] {
        makeGlobal("com.apple.root.utility-qos"), makeGlobal("com.apple.root.default-qos"),
            makeGlobal("com.apple.root.user-initiated-qos"),
    };
    switch (quality) {
        case QualityOfService::utility:
            return queues[0];
        case QualityOfService::userInitiated:
            return queues[2];
        case QualityOfService::standard:
            break;
    }
    return queues[1];
}

void DispatchQueue::asyncAfter(std::chrono::milliseconds delay, Work work) {
    asyncAfter(delay, std::move(work), realScheduler());
}

void DispatchQueue::asyncAfter(std::chrono::milliseconds delay, Work work, Scheduler& scheduler) {
    scheduler.schedule(delay,
                       [self = shared_from_this(), work = std::move(work)]() mutable { self->async(std::move(work)); });
}

bool DispatchQueue::isCurrent() const {
    return currentQueue == this;
}

bool DispatchQueue::onAnyQueue() {
    return currentQueue != nullptr;
}

void dispatchMain() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace tervix::platform
