/*
 * Reads socket addresses into SocketAddress and finds where a redirected TCP connection was first
 * headed. localAddressOf and peerAddressOf fill the storage with getsockname and getpeername.
 * originalDestinationOf asks netfilter for the destination before translation, choosing the option
 * level by the local address's family. redirectedDestinationOf combines the two to tell a
 * redirected connection from one made straight to the listener.
 */
#include "Platform/NetworkExtension/linux/OriginalDestination.h"

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>

#include <cstring>

namespace tervix::platform {
namespace {

// Reinterprets the storage by family, so it is meaningful only once the family is known to match.
const sockaddr_in& v4(const sockaddr_storage& storage) {
    return reinterpret_cast<const sockaddr_in&>(storage);
}
const sockaddr_in6& v6(const sockaddr_storage& storage) {
    return reinterpret_cast<const sockaddr_in6&>(storage);
}

}  // namespace

std::string SocketAddress::addressText() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    // Any family other than AF_INET is read as IPv6.
    const void* address = family() == AF_INET ? static_cast<const void*>(&v4(storage).sin_addr)
                                              : static_cast<const void*>(&v6(storage).sin6_addr);
    // An empty string when inet_ntop fails.
    if (::inet_ntop(family(), address, buffer, sizeof buffer) == nullptr) return "";
    return buffer;
}

std::uint16_t SocketAddress::port() const {
    return ntohs(family() == AF_INET ? v4(storage).sin_port : v6(storage).sin6_port);
}

// Compares only family, port and address bytes; IPv6 scope and flow information are ignored.
bool SocketAddress::sameEndpoint(const SocketAddress& other) const {
    if (family() != other.family() || port() != other.port()) return false;
    if (family() == AF_INET) return v4(storage).sin_addr.s_addr == v4(other.storage).sin_addr.s_addr;
    return std::memcmp(&v6(storage).sin6_addr, &v6(other.storage).sin6_addr, sizeof(in6_addr)) == 0;
}

bool SocketAddress::isLoopback() const {
    if (family() == AF_INET) return (ntohl(v4(storage).sin_addr.s_addr) >> 24) == 127;
    return IN6_IS_ADDR_LOOPBACK(&v6(storage).sin6_addr);
}

std::optional<SocketAddress> localAddressOf(int fd) {
    SocketAddress address;
    // The length goes in as the buffer size and comes back as the size actually filled.
    address.length = sizeof address.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) return std::nullopt;
    return address;
}

std::optional<SocketAddress> peerAddressOf(int fd) {
    SocketAddress address;
    address.length = sizeof address.storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) return std::nullopt;
    return address;
}

std::optional<SocketAddress> originalDestinationOf(int fd) {
    const auto local = localAddressOf(fd);
    if (!local) return std::nullopt;
    SocketAddress address;
    address.length = sizeof address.storage;
    const int level = local->family() == AF_INET6 ? SOL_IPV6 : SOL_IP;
    // The two options share a value; each family's is named for the reader.
    const int option =
        local->family() == AF_INET6 ? IP6T_SO_ORIGINAL_DST : SO_ORIGINAL_DST;  // NOLINT(bugprone-branch-clone)
    // Fails when the connection has no translation entry.
    if (::getsockopt(fd, level, option, &address.storage, &address.length) != 0) return std::nullopt;
    return address;
}

std::optional<SocketAddress> redirectedDestinationOf(int fd) {
    const auto local = localAddressOf(fd);
    auto original = originalDestinationOf(fd);
    // Without a translation, or with one that leads to the listener itself, nobody redirected it.
    if (!local || !original || original->sameEndpoint(*local) || original->isLoopback()) return std::nullopt;
    return original;
}

}  // namespace tervix::platform
