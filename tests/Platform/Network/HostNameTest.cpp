/*
 * Runs isHostName over a table of names at and just past the DNS limits, including a 63-character
 * label, a 253-character name, empty labels, a trailing dot, a space, escaped bytes and an
 * embedded NUL, and expects only the listed names to pass.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Network/HostName.h"

namespace tervix::platform {
namespace {

TEST(HostName, AcceptsOnlyAsciiLabelsWithinDnsLimits) {
    using namespace std::string_literals;
    const std::string label63(63, 'a');
    // Three 63-character labels, three dots and a 61-character label make 189 + 3 + 61 = 253
    // characters, so one more "b" crosses the limit.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"api.example.com", true},
        {"_dmarc.Example-1.org", true},
        {label63 + ".com", true},
        {std::string(64, 'a') + ".com", false},
        {name253, true},
        {name253 + "b", false},
        {"", false},
        {"example.com.", false},
        {"a..b", false},
        {".a", false},
        {"ex ample.com", false},
        {"b\xC3\xBC"
         "cher.example",
         false},
        {"clau\x16\x03\x01"s, false},
        {"a\0b"s, false},
    };
    // Streaming the name into the failure message shows which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(isHostName(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace tervix::platform
