#pragma once

#include <optional>

#include "Platform/Time/Clock.h"

namespace tervix::platform {

// When the kernel started this process, on the wall clock (to its tick, 10 ms), so a time
// budget counted from it includes the program's own loading; nothing when unreadable.
[[nodiscard]] std::optional<TimePoint> processStartTime();

}  // namespace tervix::platform
