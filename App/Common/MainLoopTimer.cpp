/*
 * Ties a repeating run-loop timer to an object's lifetime. The constructor registers the work,
 * invalidate cancels it once (valid_ makes further calls do nothing), and the destructor calls
 * invalidate. replaceTimer and stopTimer keep at most one live timer in a unique_ptr slot.
 */
#include "App/Common/MainLoopTimer.h"

#include <utility>

namespace tervix::app {

MainLoopTimer::MainLoopTimer(std::chrono::milliseconds interval, std::function<void()> work, platform::RunLoop& loop)
    : loop_(loop), id_(loop.addRepeatingTimer(interval, std::move(work))) {}

MainLoopTimer::~MainLoopTimer() {
    invalidate();
}

void MainLoopTimer::invalidate() {
    if (!valid_) return;
    valid_ = false;
    loop_.cancelTimer(id_);
}

void replaceTimer(std::unique_ptr<MainLoopTimer>& slot, std::chrono::milliseconds interval,
                  std::function<void()> work) {
    stopTimer(slot);
    slot = std::make_unique<MainLoopTimer>(interval, std::move(work));
}

void stopTimer(std::unique_ptr<MainLoopTimer>& slot) {
    if (slot) slot->invalidate();
    slot.reset();
}

}  // namespace tervix::app
