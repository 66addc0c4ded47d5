/*
 * A repeating timer on top of a one-shot scheduler. start schedules the first firing, and each
 * firing hands the handler to the queue and then schedules the next, so firings form a chain. The
 * state is shared so that pending scheduler entries can outlive the timer object. cancel only sets
 * a flag, which the next firing reads.
 */
#include "Platform/Dispatch/DispatchTimer.h"

#include <mutex>
#include <utility>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tervix::platform {

struct DispatchTimer::State {
    State(std::shared_ptr<DispatchQueue> q, std::chrono::milliseconds every, Handler work, Scheduler& clock)
        : queue(std::move(q)), interval(every), handler(std::move(work)), scheduler(clock) {}

    std::shared_ptr<DispatchQueue> queue;
    std::chrono::milliseconds interval;
    Handler handler;
    Scheduler& scheduler;
    std::mutex mutex;  // guards the two flags
    bool started = false;
    bool cancelled = false;
};

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueue> queue, std::chrono::milliseconds interval, Handler handler,
                             Scheduler& scheduler)
    : state_(std::make_shared<State>(std::move(queue), interval, std::move(handler), scheduler)) {}

DispatchTimer::~DispatchTimer() {
    cancel();
}

void DispatchTimer::start() {
    {
        std::lock_guard lock(state_->mutex);
        // Once cancelled, the timer cannot be started again.
        if (state_->started || state_->cancelled) return;
        state_->started = true;
    }
    arm(state_);
}

void DispatchTimer::cancel() {
    std::lock_guard lock(state_->mutex);
    // The pending scheduler entry stays in place; when it fires it finds the flag set and ends the
    // chain.
    state_->cancelled = true;
}

// Pending firings hold the timer's state weakly, so a destroyed timer leaves nothing behind in
// the scheduler but a no-op.
void DispatchTimer::arm(const std::shared_ptr<State>& state) {
    // Each interval counts from when this firing ran, so any lateness of one firing pushes back
    // all later ones.
    state->scheduler.schedule(state->interval, [weak = std::weak_ptr<State>(state)] {
        const auto alive = weak.lock();
        if (!alive) return;
        {
            std::lock_guard lock(alive->mutex);
            if (alive->cancelled) return;
        }
        // The next firing is armed without waiting for the handler. On a global queue, a slow
        // handler may therefore overlap its next run.
        alive->queue->async(alive->handler);
        arm(alive);
    });
}

}  // namespace tervix::platform
