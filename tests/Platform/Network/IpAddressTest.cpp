/*
 * Checks that parseIpAddress and isAddressLiteral accept only a whole IPv4 or IPv6 literal and
 * agree with each other, then checks that a parsed IPv4 address keeps its four octets in written
 * order.
 */
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "Platform/Network/IpAddress.h"

namespace tervix::platform {
namespace {

TEST(IpAddress, ReadsOnlyWholeAddressLiterals) {
    using namespace std::string_literals;
    // Each row gives the text and the address family that parsing should report.
    const struct {
        std::string text;
        int family;  // 0: not an address
    } cases[] = {
        {"127.0.0.1", AF_INET},
        {"::1", AF_INET6},
        {"::ffff:192.0.2.7", AF_INET6},
        {"0000:0000:0000:0000:0000:ffff:255.255.255.255", AF_INET6},
        {"", 0},
        {"example.com", 0},
        {"1.2.3", 0},
        {"1.2.3.4 ", 0},
        {"[::1]", 0},
        {"127.0.0.1\0.evil.example"s, 0},
        {std::string(64, '1'), 0},
    };
    // Both functions are checked on every row, so a literal that one accepts and the other rejects
    // fails here.
    for (const auto& c : cases) {
        const auto address = parseIpAddress(c.text);
        // A failed parse counts as family 0, so it can be compared with the "not an address" rows.
        EXPECT_EQ(address ? address->family : 0, c.family) << c.text;
        // isAddressLiteral must be true exactly when the row names a family.
        EXPECT_EQ(isAddressLiteral(c.text), c.family != 0) << c.text;
    }
    const auto v4 = parseIpAddress("192.0.2.7");
    ASSERT_TRUE(v4);
    EXPECT_EQ((std::array<std::uint8_t, 4>{v4->bytes[0], v4->bytes[1], v4->bytes[2], v4->bytes[3]}),
              (std::array<std::uint8_t, 4>{192, 0, 2, 7}));
}

}  // namespace
}  // namespace tervix::platform
