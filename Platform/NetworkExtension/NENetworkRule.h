/*
 * Plain comparable values: which traffic a transparent proxy is handed or passes by, and the
 * settings that carry those rules to a driver.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/NetworkExtension/NWHostEndpoint.h"

namespace tervix::platform {

// Which traffic a transparent proxy is handed.
struct NENetworkRule {
    enum class Protocol { any, TCP, UDP };
    enum class Direction { any, inbound, outbound };

    std::optional<NWHostEndpoint> remoteNetwork;
    int remotePrefix = 0;
    std::optional<NWHostEndpoint> localNetwork;
    int localPrefix = 0;
    Protocol protocol = Protocol::any;
    // A default-constructed rule is outbound and of any protocol, with neither network set.
    Direction direction = Direction::outbound;

    // Traffic to one host name on a port ("0": any port).
    [[nodiscard]] static NENetworkRule destinationHost(NWHostEndpoint host, Protocol protocol) {
        NENetworkRule rule;
        // Only the remote side is set, so the local network and both prefixes keep their defaults
        // and the direction stays outbound.
        rule.remoteNetwork = std::move(host);
        rule.protocol = protocol;
        return rule;
    }

    bool operator==(const NENetworkRule&) const = default;
};

struct NETransparentProxyNetworkSettings {
    std::string tunnelRemoteAddress;
    std::vector<NENetworkRule> includedNetworkRules;
    std::vector<NENetworkRule> excludedNetworkRules;
    bool operator==(const NETransparentProxyNetworkSettings&) const = default;
};

}  // namespace tervix::platform
