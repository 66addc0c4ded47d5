#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tervix::platform {

// An IPv4 or IPv6 address.
struct IpAddress {
    int family = 0;                        // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first four
};

// The address that dotted-decimal IPv4 or textual IPv6 names (the forms inet_pton reads);
// none for a host name or for text with anything after the address, an embedded NUL included.
[[nodiscard]] std::optional<IpAddress> parseIpAddress(std::string_view text);

// Whether a host is written as an address rather than a name.
[[nodiscard]] bool isAddressLiteral(std::string_view host);

}  // namespace tervix::platform
