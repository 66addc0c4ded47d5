#pragma once

#include <cstdint>

namespace tervix::platform {

inline constexpr std::uint32_t kProcPidPathMaxSize = 1024;

// The executable path of process `pid`, in the platform's proc_pidpath shape: the path is
// written zero-terminated into `buffer` (at most `bufferSize` bytes) and its length returned;
// 0 or less when the process is gone or its path cannot be read. Read from the process table.
int procPidPath(int pid, void* buffer, std::uint32_t bufferSize);

}  // namespace tervix::platform
