#pragma once

#include <chrono>
#include <optional>

#include "Platform/Time/Clock.h"

namespace tervix::platform {

// `limit` cut to the time left until `deadline` on `clock`, never below zero; `limit` itself
// when there is no deadline.
[[nodiscard]] std::chrono::milliseconds timeLeft(std::chrono::milliseconds limit,
                                                 const std::optional<TimePoint>& deadline, Clock& clock);

}  // namespace tervix::platform
