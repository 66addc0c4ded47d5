/*
 * Binds transparent loopback UDP sockets with the original-destination option on, so receive can
 * take the sender from recvmsg's name and the original destination from its control message.
 * sendFrom answers through a new transparent socket bound to a possibly non-local address, and
 * numericAddress turns numeric host and port text into a SocketAddress.
 */
#include "Platform/NetworkExtension/linux/TransparentUDPSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "Platform/Network/BypassMark.h"

namespace tervix::platform::transparentUDP {
namespace {

bool enable(int fd, int level, int option) {
    const int on = 1;
    return ::setsockopt(fd, level, option, &on, sizeof on) == 0;
}

bool makeTransparent(int fd, int family) {
    // Any family other than AF_INET is treated as IPv6.
    return family == AF_INET ? enable(fd, SOL_IP, IP_TRANSPARENT) : enable(fd, SOL_IPV6, IPV6_TRANSPARENT);
}

SocketAddress loopback(int family) {
    SocketAddress address;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.length = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        address.length = sizeof v6;
    }
    return address;
}

const sockaddr* raw(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr*>(&address.storage);
}

}  // namespace

UniqueFd openListener(int family) {
    UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || !makeTransparent(fd.get(), family)) return {};
    // For IPv6 the socket is also made IPv6-only, so IPv4 traffic never arrives as mapped
    // addresses; a failure of either option fails the listener.
    const bool original = family == AF_INET ? enable(fd.get(), SOL_IP, IP_RECVORIGDSTADDR)
                                            : enable(fd.get(), SOL_IPV6, IPV6_RECVORIGDSTADDR) &&
                                                  enable(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY);
    const auto address = loopback(family);
    if (!original || ::bind(fd.get(), raw(address), address.length) != 0) return {};
    return fd;
}

std::optional<Received> receive(int listener, std::span<std::uint8_t> buffer) {
    Received received;
    iovec part{buffer.data(), buffer.size()};
    // Room for one control message holding the larger sockaddr_in6, which also fits an IPv4
    // sockaddr_in.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(sockaddr_in6))] = {};
    msghdr message{};
    message.msg_name = &received.client.storage;
    message.msg_namelen = sizeof received.client.storage;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // With MSG_DONTWAIT an empty queue is an error return (EAGAIN), reported as none, rather than
    // a wait.
    const ssize_t n = ::recvmsg(listener, &message, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    received.size = static_cast<size_t>(n);
    // The kernel sets msg_namelen to the sender's actual address size.
    received.client.length = message.msg_namelen;
    // Each original-destination message overwrites the one before, so if several arrived the last
    // one wins.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        const bool v4 = header->cmsg_level == SOL_IP && header->cmsg_type == IP_ORIGDSTADDR;
        const bool v6 = header->cmsg_level == SOL_IPV6 && header->cmsg_type == IPV6_ORIGDSTADDR;
        if (!v4 && !v6) continue;
        SocketAddress original;
        // The length follows the message type, not the listener's family.
        original.length = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::memcpy(&original.storage, CMSG_DATA(header), original.length);
        received.original = original;
    }
    // Loopback is never diverted, so a loopback destination means the datagram was sent to the
    // listener itself: our exempt sockets must not serve as a relay for it.
    if (received.original && received.original->isLoopback()) received.original.reset();
    return received;
}

// A fresh socket per answer; transparent mode lets bind accept a from address that is not local.
bool sendFrom(const SocketAddress& from, const SocketAddress& to, std::span<const std::uint8_t> datagram) {
    UniqueFd fd(::socket(from.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Every option is set before bind, and any failed step returns false without sending.
    const std::uint32_t mark = kBypassMark;
    // Address reuse lets the answer leave from a port the resolver's own socket may hold.
    if (!fd || !makeTransparent(fd.get(), from.family()) || !enable(fd.get(), SOL_SOCKET, SO_REUSEADDR) ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 ||
        ::bind(fd.get(), raw(from), from.length) != 0) {
        return false;
    }
    // True only when the whole datagram went out in one send.
    return ::sendto(fd.get(), datagram.data(), datagram.size(), 0, raw(to), to.length) ==
           static_cast<ssize_t>(datagram.size());
}

std::optional<SocketAddress> numericAddress(const std::string& host, const std::string& port) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port text must be digits: "53" gives 53, while "53x", "", "0" and "65536" give
    // none.
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    SocketAddress address;
    auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
    // IPv4 text is tried first; text that inet_pton reads as neither family, such as a host name,
    // gives none.
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(value));
        address.length = sizeof v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(value));
        address.length = sizeof v6;
    } else {
        return std::nullopt;
    }
    return address;
}

}  // namespace tervix::platform::transparentUDP
