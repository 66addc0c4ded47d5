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

platform::UniqueFd dialLoopback(std::uint16_t port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

}  // namespace tervix::testing
