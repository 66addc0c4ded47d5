#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tervix::platform {

// A socket address of either family, as the socket calls fill it.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    [[nodiscard]] int family() const { return storage.ss_family; }
    // The address as inet_ntop prints it, and the port.
    [[nodiscard]] std::string addressText() const;
    [[nodiscard]] std::uint16_t port() const;
    // Same family, address and port.
    [[nodiscard]] bool sameEndpoint(const SocketAddress& other) const;
    [[nodiscard]] bool isLoopback() const;
};

[[nodiscard]] std::optional<SocketAddress> localAddressOf(int fd);
[[nodiscard]] std::optional<SocketAddress> peerAddressOf(int fd);

// Where a redirected connection was headed before the redirection (SO_ORIGINAL_DST or its
// IPv6 form), or none when the kernel has no record of a translation.
[[nodiscard]] std::optional<SocketAddress> originalDestinationOf(int fd);

// The original destination of a connection accepted by the listener, or none when the
// connection was made to the listener directly rather than redirected to it.
[[nodiscard]] std::optional<SocketAddress> redirectedDestinationOf(int fd);

}  // namespace tervix::platform
