#include "tests/support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

#include "Platform/NetworkExtension/linux/OriginalDestination.h"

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

std::optional<bool> otherEndHasNoDelay(int ours) {
    const auto local = platform::localAddressOf(ours);
    const auto peer = platform::peerAddressOf(ours);
    if (!local || !peer) return std::nullopt;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        const auto theirLocal = platform::localAddressOf(fd);
        const auto theirPeer = platform::peerAddressOf(fd);
        if (!theirLocal || !theirPeer || !theirLocal->sameEndpoint(*peer) || !theirPeer->sameEndpoint(*local)) continue;
        int on = 0;
        socklen_t length = sizeof on;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) != 0) return std::nullopt;
        return on != 0;
    }
    return std::nullopt;
}

}  // namespace tervix::testing
