#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Platform/RunLoop/RunLoop.h"

namespace tervix::app {

// A repeating timer on the main loop: first firing one interval after it is made. Invalidating
// it (or destroying it) stops further firings; the window's refreshers stop this way.
class MainLoopTimer {
public:
    MainLoopTimer(std::chrono::milliseconds interval, std::function<void()> work,
                  platform::RunLoop& loop = platform::RunLoop::main());
    ~MainLoopTimer();
    MainLoopTimer(const MainLoopTimer&) = delete;
    MainLoopTimer& operator=(const MainLoopTimer&) = delete;

    void invalidate();
    [[nodiscard]] bool isValid() const { return valid_; }

private:
    platform::RunLoop& loop_;
    platform::RunLoop::TimerId id_;
    bool valid_ = true;
};

// Starts a repeating timer in `slot`, invalidating the one running there.
void replaceTimer(std::unique_ptr<MainLoopTimer>& slot, std::chrono::milliseconds interval, std::function<void()> work);
// Invalidates the timer in `slot`, if any, and clears the slot.
void stopTimer(std::unique_ptr<MainLoopTimer>& slot);

}  // namespace tervix::app
