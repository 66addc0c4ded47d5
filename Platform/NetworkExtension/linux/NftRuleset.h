#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NetworkExtension/NENetworkRule.h"

// Translates a transparent proxy's network rules into one nftables table that redirects the
// matching outbound connections to the extension's loopback listeners. The rules text is made
// only from addresses printed by inet_ntop and from numbers: host names never enter it.
namespace tervix::platform::nftRuleset {

inline constexpr std::string_view kFamily = "inet";
inline constexpr std::string_view kTable = "tervix_proxy";

// An address network with its host bits cleared.
struct IpNetwork {
    int family = AF_INET;                  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first four
    int prefix = 32;
    bool operator==(const IpNetwork&) const = default;
};

// An address literal with a prefix length; none for a host name or a prefix out of range.
[[nodiscard]] std::optional<IpNetwork> parseNetwork(std::string_view text, int prefix);
// A whole address (prefix 32 or 128).
[[nodiscard]] std::optional<IpNetwork> parseAddress(std::string_view text);
// "a.b.c.d/p" or "x::y/p", printed by the system's formatter.
[[nodiscard]] std::string formatNetwork(const IpNetwork& network);

enum class Transport { tcp, udp };

struct Destination {
    IpNetwork network;
    std::optional<std::uint16_t> port;  // none: any port
    Transport transport = Transport::tcp;
    bool operator==(const Destination&) const = default;
};

struct RedirectPlan {
    std::vector<Destination> excluded;  // never redirected
    std::vector<Destination> included;  // redirected to the listener of their family and transport
    // Rules that name hosts claim their DNS queries too: every outbound query to port 53 goes
    // to the UDP listener, so the extension sees the names before the addresses are known.
    bool divertDNS = false;
};

struct Translation {
    RedirectPlan plan;
    std::optional<std::string> error;  // settings that cannot be translated faithfully
};

// The addresses of a host name; the real one asks the system's resolver.
using Resolver = std::function<std::vector<IpNetwork>(const std::string& hostName)>;
[[nodiscard]] std::vector<IpNetwork> resolveHost(const std::string& hostName);

// Every rule becomes destinations: an address literal with its prefix, or a host name's
// addresses as whole addresses; port "0" or none is any port; protocol "any" yields a TCP and
// a UDP destination. A host-name rule that covers UDP also diverts DNS. A rule without a remote network means every
// IPv4 address, so IPv6 is claimed only where a rule names it. Inbound rules claim nothing on an output hook.
[[nodiscard]] Translation translate(const NETransparentProxyNetworkSettings& settings, const Resolver& resolve);

// Listener ports per family and transport; 0 where there is none, and destinations without a
// listener are left out.
struct ListenerPorts {
    std::uint16_t tcp4 = 0;
    std::uint16_t tcp6 = 0;
    std::uint16_t udp4 = 0;
    std::uint16_t udp6 = 0;
};

// One nft transaction that replaces the table whole: created empty if missing, deleted, then
// built again, so the old rules never mix with the new ones. TCP is redirected by address
// translation (the listener asks for the original destination); UDP keeps its destination:
// datagrams are marked on output, routed to loopback by the divert routing, and handed to the
// UDP listener by a transparent-proxy rule.
[[nodiscard]] std::string rulesetText(const RedirectPlan& plan, const ListenerPorts& ports);

}  // namespace tervix::platform::nftRuleset
