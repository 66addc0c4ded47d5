/*
 * Provides the real clock as one process-wide SystemClock, and a ManualClock whose time is a value
 * behind a mutex that only sleepFor, advance and set change, so a test can move time from any
 * thread.
 */
#include "Platform/Time/Clock.h"

#include <thread>

namespace tervix::platform {
namespace {
class SystemClock final : public Clock {
public:
    TimePoint now() override { return std::chrono::system_clock::now(); }
    void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};
}  // namespace

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

TimePoint ManualClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::sleepFor(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
}

void ManualClock::set(TimePoint when) {
    std::lock_guard lock(mutex_);
    now_ = when;
}

}  // namespace tervix::platform
