#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Platform/Dispatch/Scheduler.h"

namespace tervix::platform {

class DispatchQueue;

// A repeating timer whose firings run on one queue: the first one interval after `start`, then
// one every interval, with no leeway. It stops when cancelled or destroyed; a firing already
// handed to the queue still runs there.
class DispatchTimer {
public:
    using Handler = std::function<void()>;

    DispatchTimer(std::shared_ptr<DispatchQueue> queue, std::chrono::milliseconds interval, Handler handler,
                  Scheduler& scheduler = realScheduler());
    ~DispatchTimer();
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    // Arms the timer; a second call does nothing.
    void start();
    void cancel();

private:
    struct State;
    static void arm(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace tervix::platform
