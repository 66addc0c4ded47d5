#pragma once

#include <chrono>
#include <mutex>

namespace tervix::platform {

using TimePoint = std::chrono::system_clock::time_point;

// Every timer, delay and sleep goes through a Clock, so tests of long waits run at once.
class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual TimePoint now() = 0;
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

// Wall-clock time and real sleeps.
Clock& systemClock();

// A clock that moves only when told; sleeping advances it at once.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint{}) : now_(start) {}
    [[nodiscard]] TimePoint now() override;
    void sleepFor(std::chrono::milliseconds duration) override;
    void advance(std::chrono::milliseconds duration) { sleepFor(duration); }
    void set(TimePoint when);

private:
    std::mutex mutex_;
    TimePoint now_;
};

}  // namespace tervix::platform
