#include "Platform/Network/IpAddress.h"

#include <arpa/inet.h>

#include <cstring>

namespace tervix::platform {

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    // inet_pton reads a C string: the text goes into a terminated buffer of its own, and text
    // longer than any address (or holding a NUL, which would end it early) is no address.
    char terminated[INET6_ADDRSTRLEN + 1] = {};
    if (text.empty() || text.size() >= sizeof terminated || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::memcpy(terminated, text.data(), text.size());
    IpAddress address;
    for (const int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, terminated, address.bytes.data()) == 1) {
            address.family = family;
            return address;
        }
    }
    return std::nullopt;
}

bool isAddressLiteral(std::string_view host) {
    return parseIpAddress(host).has_value();
}

}  // namespace tervix::platform
