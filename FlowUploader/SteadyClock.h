#pragma once

#include <chrono>
#include <functional>

#include "Platform/Time/Clock.h"

namespace tervix::flowuploader {

// The loop's and the watchdog's clock for intervals: it reads the wall clock once, at
// construction, and from then on only a steady source, so a step of the wall clock neither
// delays a flush or a beacon nor looks like a stall. Whole-program tests run it `scale` times
// faster; stamps and the cursor stay on the wall clock.
class SteadyClock final : public platform::Clock {
public:
    using SteadySource = std::function<std::chrono::steady_clock::time_point()>;

    explicit SteadyClock(
        double scale = 1.0, platform::Clock& wall = platform::systemClock(),
        SteadySource steady = [] { return std::chrono::steady_clock::now(); });

    [[nodiscard]] platform::TimePoint now() override;
    void sleepFor(std::chrono::milliseconds duration) override;

private:
    double scale_;
    SteadySource steady_;
    platform::TimePoint wallOrigin_;
    std::chrono::steady_clock::time_point steadyOrigin_;
};

}  // namespace tervix::flowuploader
