/*
 * Caps a wait by the time left until a deadline, read from the given Clock.
 */
#include "Platform/Time/TimeLeft.h"

#include <algorithm>

namespace tervix::platform {

std::chrono::milliseconds timeLeft(std::chrono::milliseconds limit, const std::optional<TimePoint>& deadline,
                                   Clock& clock) {
    if (!deadline) return limit;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock.now());
    // A past deadline gives 0; a limit of 500 ms with 200 ms left gives 200 ms.
    return std::clamp(left, std::chrono::milliseconds{0}, limit);
}

}  // namespace tervix::platform
