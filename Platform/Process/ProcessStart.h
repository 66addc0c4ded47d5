#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "Platform/Time/Clock.h"

namespace tervix::platform {

// When the kernel started this process, on the wall clock (to its tick, 10 ms), so a time
// budget counted from it includes the program's own loading; nothing when unreadable.
[[nodiscard]] std::optional<TimePoint> processStartTime();

// What the kernel says of one process: its state letter ('Z' once ended and not yet reaped), its
// parent, its process group and when it started in clock ticks after boot (together with the
// pid, this names one process for the whole boot, whatever pid numbers are reused later).
struct ProcessStat {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    std::uint64_t startTicks = 0;
};
[[nodiscard]] std::optional<ProcessStat> processStat(pid_t pid);

}  // namespace tervix::platform
