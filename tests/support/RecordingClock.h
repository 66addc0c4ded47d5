#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "Platform/Time/Clock.h"

namespace tervix::testing {

// Real time for durations, but sleeps are only noted, so back-off waits cost nothing.
class RecordingClock final : public platform::Clock {
public:
    platform::TimePoint now() override { return std::chrono::system_clock::now(); }
    void sleepFor(std::chrono::milliseconds duration) override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace tervix::testing
