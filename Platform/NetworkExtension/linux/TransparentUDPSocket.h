#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/NetworkExtension/linux/OriginalDestination.h"

// UDP sockets for datagrams diverted by the firewall's transparent-proxy rule: the datagrams
// keep their original destination, which the receiving socket learns per datagram, and
// answers are sent back as if from that destination.
namespace tervix::platform::transparentUDP {

// A non-blocking socket on the loopback address of `family` (the kernel picks the port) that
// accepts diverted datagrams; invalid without network administration rights.
[[nodiscard]] UniqueFd openListener(int family);

struct Received {
    size_t size = 0;
    SocketAddress client;
    // Where the client sent it; none for a datagram sent to the listener (or loopback) itself.
    std::optional<SocketAddress> original;
};

// The next waiting datagram into `buffer` (larger ones are cut), or none when nothing waits.
[[nodiscard]] std::optional<Received> receive(int listener, std::span<std::uint8_t> buffer);

// Sends `datagram` to `to` from the address and port `from`, which need not be local; the
// socket carries the bypass mark so the diversion never takes it back.
bool sendFrom(const SocketAddress& from, const SocketAddress& to, std::span<const std::uint8_t> datagram);

// A numeric address and a port as text; none for a host name or a port that is not 1-65535.
[[nodiscard]] std::optional<SocketAddress> numericAddress(const std::string& host, const std::string& port);

}  // namespace tervix::platform::transparentUDP
