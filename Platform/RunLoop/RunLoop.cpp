#include "Platform/RunLoop/RunLoop.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tervix::platform {

using std::chrono::milliseconds;

struct RunLoop::State {
    struct Timer {
        TimerId id;
        milliseconds interval;  // zero for a one-shot timer
        std::shared_ptr<Work> work;
        // Set while a firing waits in the ready queue, so a repeating timer never queues twice.
        std::shared_ptr<std::atomic<bool>> queued;
    };

    Clock clock;
    std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Work> ready;
    std::multimap<milliseconds, Timer> timers;
    milliseconds virtualNow{0};
    TimerId nextTimer = 1;
    bool stopping = false;
    std::thread::id pumping;
    std::weak_ptr<Backend> backend;
    std::thread::id backendThread;

    // Queues `work` and tells the back-end, outside the lock (it may post to another loop).
    void enqueue(Work work) {
        std::shared_ptr<Backend> announce;
        {
            std::lock_guard lock(mutex);
            ready.push_back(std::move(work));
            wake.notify_all();
            announce = backend.lock();
        }
        if (announce) announce->wake();
    }

    milliseconds nowLocked() const {
        if (clock == Clock::virtualTime) return virtualNow;
        return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - origin);
    }

    TimerId addTimer(milliseconds delay, milliseconds interval, Work work) {
        std::shared_ptr<Backend> rearm;
        TimerId id = 0;
        {
            std::lock_guard lock(mutex);
            id = nextTimer++;
            timers.emplace(nowLocked() + delay, Timer{id, interval, std::make_shared<Work>(std::move(work)),
                                                      std::make_shared<std::atomic<bool>>(false)});
            wake.notify_all();
            rearm = backend.lock();
        }
        // The new timer may be due before the one the back-end waits for.
        if (rearm) rearm->wake();
        return id;
    }

    // One turn for the back-end: the work ready now and the timers due now, not what they post
    // (that is the next turn's), so the other loop's own events get their turn in between.
    Turn turn() {
        std::unique_lock lock(mutex);
        Pumping current(*this);
        collectDueLocked();
        for (size_t left = ready.size(); left > 0 && !ready.empty(); --left)
            runFirst(lock);
        collectDueLocked();
        Turn result;
        result.more = !ready.empty();
        if (clock == Clock::real && !timers.empty())
            result.nextTimer = std::max(milliseconds(0), timers.begin()->first - nowLocked());
        return result;
    }

    // Moves every due timer to the ready queue, re-arming repeating ones.
    void collectDueLocked() {
        const milliseconds now = nowLocked();
        while (!timers.empty() && timers.begin()->first <= now) {
            auto node = timers.extract(timers.begin());
            Timer timer = std::move(node.mapped());
            if (!timer.queued->exchange(true)) {
                ready.emplace_back([work = timer.work, queued = timer.queued] {
                    queued->store(false);
                    (*work)();
                });
            }
            if (timer.interval.count() > 0) {
                // Firings missed while the loop was busy are skipped, not caught up: the next one
                // is the first on the timer's own schedule after now, so the phase holds.
                node.key() += timer.interval * ((now - node.key()) / timer.interval + 1);
                node.mapped() = std::move(timer);
                timers.insert(std::move(node));
            }
        }
    }

    // Runs the first ready item without holding the lock.
    void runFirst(std::unique_lock<std::mutex>& lock) {
        Work work = std::move(ready.front());
        ready.pop_front();
        lock.unlock();
        work();
        lock.lock();
    }

    // Runs whatever is ready now, one item at a time, without holding the lock.
    void drain(std::unique_lock<std::mutex>& lock) {
        collectDueLocked();
        while (!ready.empty() && !stopping) {
            runFirst(lock);
            collectDueLocked();
        }
    }

    // Pumps for `slice` on the loop's clock, or until stopped.
    void pumpFor(milliseconds slice) {
        std::unique_lock lock(mutex);
        Pumping pumping(*this);
        const milliseconds end = nowLocked() + slice;
        while (!stopping) {
            drain(lock);
            if (stopping) break;
            if (clock == Clock::virtualTime) {
                if (!timers.empty() && timers.begin()->first <= end) {
                    virtualNow = std::max(virtualNow, timers.begin()->first);
                    continue;
                }
                virtualNow = std::max(virtualNow, end);
                drain(lock);
                break;
            }
            const milliseconds now = nowLocked();
            if (now >= end) break;
            milliseconds until = end;
            if (!timers.empty()) until = std::min(until, timers.begin()->first);
            wake.wait_for(lock, until - now, [&] { return !ready.empty() || stopping; });
        }
    }

    struct Pumping {
        State& state;
        std::thread::id previous;
        explicit Pumping(State& s) : state(s), previous(s.pumping) { state.pumping = std::this_thread::get_id(); }
        ~Pumping() { state.pumping = previous; }
        Pumping(const Pumping&) = delete;
        Pumping& operator=(const Pumping&) = delete;
    };
};

namespace {

std::mutex mainMutex;
RunLoop*& mainOverride() {
    static RunLoop* loop = nullptr;
    return loop;
}

}  // namespace

RunLoop::RunLoop(Clock clock) : state_(std::make_shared<State>()) {
    state_->clock = clock;
}

RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
    std::lock_guard lock(mainMutex);
    if (mainOverride()) return *mainOverride();
    static RunLoop* loop = new RunLoop();  // lives for the whole process, like the main thread
    return *loop;
}

void RunLoop::post(Work work) {
    state_->enqueue(std::move(work));
}

RunLoop::TimerId RunLoop::postAfter(milliseconds delay, Work work) {
    return state_->addTimer(delay, milliseconds(0), std::move(work));
}

RunLoop::TimerId RunLoop::addRepeatingTimer(milliseconds interval, Work work) {
    if (interval.count() <= 0) interval = milliseconds(1);
    return state_->addTimer(interval, interval, std::move(work));
}

void RunLoop::cancelTimer(TimerId timer) {
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->timers.begin(); it != state_->timers.end(); ++it) {
        if (it->second.id == timer) {
            state_->timers.erase(it);
            return;
        }
    }
}

std::function<void(RunLoop::Work)> RunLoop::poster() const {
    std::weak_ptr<State> weak = state_;
    return [weak](Work work) {
        if (auto state = weak.lock()) state->enqueue(std::move(work));
    };
}

void RunLoop::runFor(milliseconds slice) {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = false;
    }
    state_->pumpFor(slice);
}

bool RunLoop::runUntil(const std::function<bool()>& done, milliseconds limit) {
    State& s = *state_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(s.mutex);
    State::Pumping pumping(s);
    s.stopping = false;
    while (true) {
        s.drain(lock);
        lock.unlock();
        const bool finished = done();
        lock.lock();
        if (finished) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || s.stopping) return false;
        // Short waits: `done` may turn true through work that never posts here.
        auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, milliseconds(20));
        if (s.clock == Clock::real && !s.timers.empty()) {
            wait = std::min<std::chrono::steady_clock::duration>(
                wait, std::max(milliseconds(0), s.timers.begin()->first - s.nowLocked()));
        }
        s.wake.wait_for(lock, wait, [&] { return !s.ready.empty() || s.stopping; });
    }
}

void RunLoop::run() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = false;
    }
    while (true) {
        s.pumpFor(std::chrono::hours(1));
        std::lock_guard lock(s.mutex);
        if (s.stopping) return;
    }
}

void RunLoop::stop() {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
}

void RunLoop::setBackend(const std::shared_ptr<Backend>& backend) {
    {
        std::lock_guard lock(state_->mutex);
        state_->backend = backend;
        state_->backendThread = std::this_thread::get_id();
    }
    if (backend) backend->wake();
}

std::function<RunLoop::Turn()> RunLoop::dueRunner() const {
    std::weak_ptr<State> weak = state_;
    return [weak] {
        if (auto state = weak.lock()) return state->turn();
        return Turn{};
    };
}

void RunLoop::advance(milliseconds by) {
    std::lock_guard lock(state_->mutex);
    if (state_->clock == Clock::virtualTime && by.count() > 0) state_->virtualNow += by;
}

milliseconds RunLoop::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->nowLocked();
}

bool RunLoop::isCurrent() const {
    std::lock_guard lock(state_->mutex);
    const auto me = std::this_thread::get_id();
    return state_->pumping == me || (state_->backendThread == me && !state_->backend.expired());
}

ScopedMainRunLoop::ScopedMainRunLoop(RunLoop& loop) {
    std::lock_guard lock(mainMutex);
    previous_ = mainOverride();
    mainOverride() = &loop;
}

ScopedMainRunLoop::~ScopedMainRunLoop() {
    std::lock_guard lock(mainMutex);
    mainOverride() = previous_;
}

}  // namespace tervix::platform
