/*
 * Turns a transparent proxy's excluded and included rules into lists of destinations, then into
 * the text of one nftables transaction. translate walks the excluded rules first and the included
 * ones second through translateRule, and stops at the first error. Host names go through the
 * supplied resolver, and only included rules can switch on DNS diversion. rulesetText writes the
 * TCP nat chain and adds the UDP marking and tproxy chains from udpChains, leaving out every
 * destination whose listener port is 0. Addresses enter the text only through formatNetwork, and
 * ports and marks only as printed numbers.
 */
#include "Platform/NetworkExtension/linux/NftRuleset.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Platform/Network/AddrInfo.h"
#include "Platform/Network/BypassMark.h"
#include "Platform/Network/IpAddress.h"
#include "Platform/NetworkExtension/linux/DivertRouting.h"

namespace tervix::platform::nftRuleset {
namespace {

constexpr int kIPv4Bits = 32;
constexpr int kIPv6Bits = 128;

// Any family other than AF_INET counts as IPv6, so only those two families give correct widths.
int bitsOf(int family) {
    return family == AF_INET ? kIPv4Bits : kIPv6Bits;
}

void clearHostBits(IpNetwork& network) {
    for (int bit = network.prefix; bit < bitsOf(network.family); ++bit)
        network.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
}

// valid false means the text was rejected; valid with no port means any port.
struct PortText {
    bool valid = false;
    std::optional<std::uint16_t> port;  // none: any port
};

// "0" or nothing: any port; otherwise a port number.
PortText parsePort(std::string_view text) {
    if (text.empty() || text == "0") return {true, std::nullopt};
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // "443x" fails because parsing stops before the end, "70000" is out of range, and "00" parses
    // to 0, which is rejected because only the exact text "0" means any port.
    if (error != std::errc() || stop != end || value == 0 || value > 65535) return {};
    return {true, static_cast<std::uint16_t>(value)};
}

// A linear search keeps first-seen order, so overlapping rules or repeated resolver answers give
// one nft statement each.
void addUnique(std::vector<Destination>& list, Destination destination) {
    if (std::find(list.begin(), list.end(), destination) == list.end()) list.push_back(destination);
}

// The destinations one rule claims, or an error text.
std::optional<std::string> translateRule(const NENetworkRule& rule, const Resolver& resolve,
                                         std::vector<Destination>& out, bool& divertDNS) {
    // Because translate returns the first error, one rule with a local network fails the whole
    // settings.
    if (rule.localNetwork) return "rules with a local network cannot be redirected";
    // Inbound rules add nothing and raise no error.
    if (rule.direction == NENetworkRule::Direction::inbound) return std::nullopt;
    const NWHostEndpoint remote = rule.remoteNetwork.value_or(NWHostEndpoint{"0.0.0.0", "0"});
    const int prefix = rule.remoteNetwork ? rule.remotePrefix : 0;
    const auto port = parsePort(remote.port);
    if (!port.valid) return "a rule names a port that is not a number";

    std::vector<IpNetwork> networks;
    if (auto literal = parseNetwork(remote.hostname, prefix)) {
        networks.push_back(*literal);
    } else if (parseAddress(remote.hostname)) {
        return "a rule names a prefix out of range";
    } else {
        // A host name claims the addresses it has when the settings are applied.
        networks = resolve(remote.hostname);
        if (rule.protocol != NENetworkRule::Protocol::TCP) divertDNS = true;
    }
    for (const auto& network : networks) {
        // A rule for any protocol passes both checks and adds one TCP and one UDP destination for
        // each network.
        if (rule.protocol != NENetworkRule::Protocol::UDP) addUnique(out, {network, port.port, Transport::tcp});
        if (rule.protocol != NENetworkRule::Protocol::TCP) addUnique(out, {network, port.port, Transport::udp});
    }
    return std::nullopt;
}

std::uint16_t listenerFor(const Destination& destination, const ListenerPorts& ports) {
    const bool v4 = destination.network.family == AF_INET;
    if (destination.transport == Transport::tcp) return v4 ? ports.tcp4 : ports.tcp6;
    return v4 ? ports.udp4 : ports.udp6;
}

// The match part of one statement: "ip daddr 10.0.0.0/8 tcp dport 443".
std::string matchText(const Destination& destination) {
    std::string text = destination.network.family == AF_INET ? "ip daddr " : "ip6 daddr ";
    text += formatNetwork(destination.network);
    const std::string_view transport = destination.transport == Transport::tcp ? "tcp" : "udp";
    if (destination.port) {
        text += " " + std::string(transport) + " dport " + std::to_string(*destination.port);
    } else {
        text += " meta l4proto " + std::string(transport);
    }
    return text;
}

// Prints eight zero-padded hex digits; 16 bytes hold "0x", the digits and the terminator.
std::string markText(std::uint32_t mark) {
    char text[16] = {};
    std::snprintf(text, sizeof text, "0x%08x", mark);
    return text;
}

// Output traffic that is never diverted: the extension's own sockets and loopback.
std::string exemptions() {
    return "\t\tmeta mark " + markText(kBypassMark) +
           " return\n"
           "\t\tip daddr 127.0.0.0/8 return\n"
           "\t\tip6 daddr ::1 return\n";
}

// The chains that divert UDP, or "" when nothing is diverted.
std::string udpChains(const RedirectPlan& plan, const ListenerPorts& ports) {
    // The marking lines are built first so that, when none apply, no UDP chain is written at all.
    std::string marks;
    const std::string divert = " meta mark set " + markText(divertRouting::kDivertMark) + "\n";
    for (const auto& destination : plan.included) {
        // A UDP destination whose family has no UDP listener is left out.
        if (destination.transport == Transport::udp && listenerFor(destination, ports) != 0)
            marks += "\t\t" + matchText(destination) + divert;
    }
    // DNS queries are diverted only for a family that has a UDP listener.
    if (plan.divertDNS && ports.udp4 != 0) marks += "\t\tmeta nfproto ipv4 udp dport 53" + divert;
    if (plan.divertDNS && ports.udp6 != 0) marks += "\t\tmeta nfproto ipv6 udp dport 53" + divert;
    if (marks.empty()) return "";

    // In a route-type output chain a changed mark makes the kernel route the packet again, which
    // lets the divert routing send it to loopback. Exemptions and excluded returns come before the
    // marks, so an exclusion wins over an inclusion.
    std::string text = "\tchain divert_out {\n";
    text += "\t\ttype route hook output priority mangle; policy accept;\n";
    text += exemptions();
    for (const auto& destination : plan.excluded)
        if (destination.transport == Transport::udp) text += "\t\t" + matchText(destination) + " return\n";
    text += marks;
    text += "\t}\n";
    // The diverted datagram comes back in on loopback, where tproxy hands it to the local listener
    // with its original destination kept.
    text += "\tchain divert_in {\n";
    text += "\t\ttype filter hook prerouting priority mangle; policy accept;\n";
    // Matching both lo and the divert mark limits tproxy to datagrams marked by divert_out.
    const std::string marked = "\t\tiifname \"lo\" meta mark " + markText(divertRouting::kDivertMark);
    if (ports.udp4 != 0)
        text +=
            marked + " meta nfproto ipv4 meta l4proto udp tproxy ip to 127.0.0.1:" + std::to_string(ports.udp4) + "\n";
    if (ports.udp6 != 0)
        text += marked + " meta nfproto ipv6 meta l4proto udp tproxy ip6 to [::1]:" + std::to_string(ports.udp6) + "\n";
    text += "\t}\n";
    return text;
}

}  // namespace

std::optional<IpNetwork> parseNetwork(std::string_view text, int prefix) {
    const auto address = parseIpAddress(text);
    // Rejects a prefix below 0 or above the family's width, for example 33 for IPv4.
    if (!address || prefix < 0 || prefix > bitsOf(address->family)) return std::nullopt;
    IpNetwork network{address->family, address->bytes, prefix};
    clearHostBits(network);
    return network;
}

std::optional<IpNetwork> parseAddress(std::string_view text) {
    const auto address = parseIpAddress(text);
    if (!address) return std::nullopt;
    // A full-length network, so a literal compares equal to what resolveHost returns for that
    // address.
    return parseNetwork(text, bitsOf(address->family));
}

std::string formatNetwork(const IpNetwork& network) {
    char buffer[INET6_ADDRSTRLEN] = {};
    // An empty string when inet_ntop fails.
    if (::inet_ntop(network.family, network.bytes.data(), buffer, sizeof buffer) == nullptr) return "";
    return std::string(buffer) + "/" + std::to_string(network.prefix);
}

std::vector<IpNetwork> resolveHost(const std::string& hostName) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // The stream hint asks for one entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    const AddrInfoList list = getAddrInfo(hostName.c_str(), nullptr, hints).list;
    std::vector<IpNetwork> addresses;
    for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
        IpNetwork network;
        network.family = entry->ai_family;
        if (entry->ai_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            std::memcpy(network.bytes.data(), &address->sin_addr, 4);
            network.prefix = kIPv4Bits;
        } else if (entry->ai_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            std::memcpy(network.bytes.data(), &address->sin6_addr, 16);
            network.prefix = kIPv6Bits;
        } else {
            continue;
        }
        // Each address is kept once, as a whole address of 32 or 128 bits.
        if (std::find(addresses.begin(), addresses.end(), network) == addresses.end()) addresses.push_back(network);
    }
    return addresses;
}

Translation translate(const NETransparentProxyNetworkSettings& settings, const Resolver& resolve) {
    Translation result;
    // Excluded rules get a throwaway flag, so host names in them never turn on DNS diversion.
    bool ignored = false;  // excluded host names divert nothing
    for (const auto& rule : settings.excludedNetworkRules) {
        // On the first error the result keeps the partial plan, with error set.
        if (auto error = translateRule(rule, resolve, result.plan.excluded, ignored)) {
            result.error = std::move(error);
            return result;
        }
    }
    for (const auto& rule : settings.includedNetworkRules) {
        if (auto error = translateRule(rule, resolve, result.plan.included, result.plan.divertDNS)) {
            result.error = std::move(error);
            return result;
        }
    }
    return result;
}

std::string rulesetText(const RedirectPlan& plan, const ListenerPorts& ports) {
    const std::string table = std::string(kFamily) + " " + std::string(kTable);
    std::string text;
    // Declaring the table first creates it when missing, so the delete that follows cannot fail on
    // a fresh system; nft -f applies the whole file as one transaction.
    text += "table " + table + "\n";
    text += "delete table " + table + "\n";
    text += "table " + table + " {\n";
    text += "\tchain output {\n";
    // A nat output chain at priority -100 rewrites the destination to the local listener port, and
    // the original stays readable on the accepted socket.
    text += "\t\ttype nat hook output priority -100; policy accept;\n";
    text += exemptions();
    for (const auto& destination : plan.excluded)
        if (destination.transport == Transport::tcp) text += "\t\t" + matchText(destination) + " return\n";
    for (const auto& destination : plan.included) {
        const auto port = listenerFor(destination, ports);
        // UDP destinations go to udpChains, and a TCP destination without a listener is left out.
        if (port == 0 || destination.transport != Transport::tcp) continue;
        text += "\t\t" + matchText(destination) + " redirect to :" + std::to_string(port) + "\n";
    }
    text += "\t}\n";
    text += udpChains(plan, ports);
    text += "}\n";
    return text;
}

}  // namespace tervix::platform::nftRuleset
