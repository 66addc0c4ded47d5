/*
 * Thin wrappers over getpid, geteuid and getuid, which cannot fail.
 */
#include "Platform/Process/CurrentProcess.h"

#include <unistd.h>

namespace tervix::platform {

pid_t currentProcessID() {
    return ::getpid();
}

uid_t effectiveUserID() {
    return ::geteuid();
}

uid_t realUserID() {
    return ::getuid();
}

}  // namespace tervix::platform
