/*
 * Flushes all output streams, then _exit skips atexit handlers and static destructors.
 */
#include "Platform/Process/ProcessExit.h"

#include <unistd.h>

#include <cstdio>

namespace tervix::platform {

void exitProcess(int status) {
    (void)std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace tervix::platform
