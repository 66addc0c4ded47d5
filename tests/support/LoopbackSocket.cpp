#include "tests/support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tervix::testing {

LoopbackSocket bindLoopback(int type) {
    LoopbackSocket bound;
    bound.fd.reset(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!bound.fd || ::bind(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(bound.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    bound.port = ntohs(address.sin_port);
    return bound;
}

}  // namespace tervix::testing
