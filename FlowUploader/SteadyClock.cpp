/*
 * Adds the scaled steady time elapsed since construction to the wall time read then; steady_ is
 * declared before steadyOrigin_, so it is set before it is called for the origin.
 */
#include "FlowUploader/SteadyClock.h"

#include <thread>
#include <utility>

namespace tervix::flowuploader {

SteadyClock::SteadyClock(double scale, platform::Clock& wall, SteadySource steady)
    : scale_(scale), steady_(std::move(steady)), wallOrigin_(wall.now()), steadyOrigin_(steady_()) {}

platform::TimePoint SteadyClock::now() {
    const auto elapsed = steady_() - steadyOrigin_;
    return wallOrigin_ + std::chrono::duration_cast<platform::TimePoint::duration>(elapsed * scale_);
}

void SteadyClock::sleepFor(std::chrono::milliseconds duration) {
    // 1000 ms at scale 10 sleeps 100 ms of real time.
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(duration.count() / scale_));
}

}  // namespace tervix::flowuploader
