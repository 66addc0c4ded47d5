/*
 * Tags a socket with the bypass firewall mark, ignoring any failure from setsockopt.
 */
#include "Platform/Network/BypassMark.h"

#include <sys/socket.h>

namespace tervix::platform {

void applyBypassMark(int fd) {
    const unsigned mark = kBypassMark;
    (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

}  // namespace tervix::platform
