#include "Platform/Process/ProcessPath.h"

#include <unistd.h>

#include <string>

namespace tervix::platform {

int procPidPath(int pid, void* buffer, std::uint32_t bufferSize) {
    if (pid <= 0 || buffer == nullptr || bufferSize < 2) return 0;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    auto* out = static_cast<char*>(buffer);
    // Leave room for the terminating zero, as the platform call does.
    const ssize_t n = ::readlink(link.c_str(), out, bufferSize - 1);
    if (n <= 0) return 0;
    out[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace tervix::platform
