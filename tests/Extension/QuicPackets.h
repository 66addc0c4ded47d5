#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/Hex.h"

// Test-side QUIC version 1 client Initial protection, written independently of the extractor
// from the same RFCs: it builds packets the extractor must read.
namespace tervix::testing::quic {

using Bytes = std::vector<std::uint8_t>;
using testing::fromHex;

[[nodiscard]] Bytes readHexFixture(const std::string& name);

// The CRYPTO frame of RFC 9001 A.2: a ClientHello for "example.com".
[[nodiscard]] Bytes a2CryptoFrame();
[[nodiscard]] Bytes a2ClientHello();  // the frame's data alone
inline constexpr std::string_view kA2DestinationConnectionID = "8394c8f03e515708";

void appendVarInt(Bytes& out, std::uint64_t value, size_t length = 0);  // length 0: the shortest
[[nodiscard]] Bytes cryptoFrame(std::uint64_t offset, const Bytes& data);

struct InitialPacket {
    Bytes destinationConnectionID = fromHex(kA2DestinationConnectionID);
    Bytes sourceConnectionID;
    Bytes token;
    std::uint64_t packetNumber = 2;
    size_t packetNumberLength = 4;
    Bytes frames;
    size_t payloadLength = 1162;  // frames padded with PADDING to this length
};

// The packet sealed with AES-128-GCM and header-protected, as a client sends it.
[[nodiscard]] Bytes protect(const InitialPacket& packet);

}  // namespace tervix::testing::quic
