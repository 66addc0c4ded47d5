/*
 * Tests QUICExtractor, which takes the TLS server name from a QUIC client Initial datagram. It
 * parses the long header, derives the client Initial keys from the destination connection ID,
 * removes header protection, opens the AES-GCM payload, joins CRYPTO frame bytes from offset 0,
 * and reads the ClientHello. Stages are checked against published vectors loaded from hex
 * fixtures. The quic test helpers build protected packets from chosen frames, packet numbers,
 * lengths and connection IDs, so frame layouts and malformed or oversized fields can be shown to
 * yield no name.
 */
#include "Extension/QUICExtractor.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/Extension/QuicPackets.h"

namespace tervix {
namespace {

using testing::quic::Bytes;
using testing::quic::fromHex;
namespace quic = testing::quic;

// The fixture is read from disk on every call, so each test gets its own copy to change.
Bytes a2Packet() {
    return quic::readHexFixture("rfc9001-a2-client-initial.hex");
}

// Copies the span into a vector so EXPECT_EQ compares contents.
Bytes bytesOf(std::span<const std::uint8_t> bytes) {
    return Bytes(bytes.begin(), bytes.end());
}

TEST(QUICExtractor, InitialKeysMatchThePublishedVectors) {
    const auto keys = QUICExtractor::deriveClientInitialKeys(fromHex(quic::kA2DestinationConnectionID));
    ASSERT_TRUE(keys);
    EXPECT_EQ(bytesOf(keys->key), fromHex("1f369613dd76d5467730efcbe3b1a22d"));
    EXPECT_EQ(bytesOf(keys->iv), fromHex("fa044b2f42a3fd3b46fb255c"));
    EXPECT_EQ(bytesOf(keys->hp), fromHex("9f50449e04a0e810283a1e9933adedd2"));
    // The label expansion is also checked on its own, taking a 32-byte secret to a 32-byte output.
    const auto secret = QUICExtractor::hkdfExpandLabel(
        fromHex("7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44"), "client in", 32);
    EXPECT_EQ(secret, fromHex("c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9"));
}

TEST(QUICExtractor, PublishedClientInitialGivesItsServerName) {
    const Bytes packet = a2Packet();
    ASSERT_EQ(packet.size(), 1200U);
    const auto header = QUICExtractor::parseLongHeader(packet);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->destinationConnectionID, fromHex(quic::kA2DestinationConnectionID));
    EXPECT_EQ(header->packetNumberOffset, 18U);
    // The packet-number offset 18 plus Length 1182 gives exactly the 1200 bytes, since Length
    // counts from the packet number to the end.
    EXPECT_EQ(header->length, 1182U);
    EXPECT_EQ(QUICExtractor::serverName(packet), "example.com");
}

TEST(QUICExtractor, PrimitivesRefuseMalformedArguments) {
    const Bytes sixteen(16, 0);
    // The AES-ECB helper refuses a key that is not 16 bytes and input longer than one 16-byte
    // block.
    EXPECT_FALSE(QUICExtractor::ccAesEcbEncrypt(Bytes(15, 0), sixteen));
    EXPECT_FALSE(QUICExtractor::ccAesEcbEncrypt(sixteen, Bytes(32, 0)));
    EXPECT_FALSE(QUICExtractor::aesGcmOpen(sixteen, Bytes(12, 0), Bytes(4, 0), sixteen, {}));
    EXPECT_FALSE(QUICExtractor::varInt(fromHex("c0000000"), 0));  // 8-byte encoding cut short
    // Offset 1 lies past the end of a one-byte buffer.
    EXPECT_FALSE(QUICExtractor::varInt(fromHex("00"), 1));
    const auto big = QUICExtractor::varInt(fromHex("c2197c5eff14e88c"), 0);  // RFC 9000 A.1
    ASSERT_TRUE(big);
    EXPECT_EQ(big->value, 151288809941952652U);
    EXPECT_EQ(big->length, 8U);
}

TEST(QUICExtractor, PacketsThatCarryNoName) {
    const Bytes a2 = a2Packet();
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // A Length of 16 that fits, with the sample running past the bytes.
    Bytes shortPacket(a2.begin(), a2.begin() + 16);
    shortPacket.insert(shortPacket.end(), {0x40, 0x10});
    shortPacket.resize(shortPacket.size() + 16, 0x5A);
    std::vector<Case> cases = {
        {"retry", fromHex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba")},
        {"short header", fromHex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb")},
        {"version 2 Initial", quic::readHexFixture("rfc9369-a2-client-initial.hex")},
        {"fewer bytes than packet-number offset + 20", shortPacket},
        {"Length past the bytes", Bytes(a2.begin(), a2.end() - 1)},
    };
    // ORing these bits into the first byte turns the Initial into another long-header type, which
    // carries no name here.
    for (const std::uint8_t type : {0x10, 0x20}) {  // 0-RTT, Handshake
        Bytes packet = a2;
        packet[0] |= type;
        cases.push_back({type == 0x10 ? "0-RTT" : "Handshake", packet});
    }
    Bytes longDcid = a2;
    // Byte 5 follows the first byte and the 4-byte version, so it holds the DCID length; 21 is
    // over the 20-byte limit.
    longDcid[5] = 21;
    cases.push_back({"DCID length 21", longDcid});
    for (const auto& c : cases)
        EXPECT_FALSE(QUICExtractor::serverName(c.bytes)) << c.what;

    // Any single payload byte changed fails authentication.
    for (size_t i = 22; i < a2.size(); ++i) {
        Bytes changed = a2;
        changed[i] ^= 0x01;
        EXPECT_FALSE(QUICExtractor::serverName(changed)) << "byte " << i;
    }
}

TEST(QUICExtractor, TestProtectorRebuildsThePublishedPacket) {
    quic::InitialPacket packet;
    packet.frames = quic::a2CryptoFrame();
    // A default InitialPacket reproduces the published packet, which vouches for protect in the
    // tests that follow.
    EXPECT_EQ(quic::protect(packet), a2Packet());
}

TEST(QUICExtractor, PacketNumberLengthsOneToFour) {
    // Each number fills the full width of its packet-number length.
    const std::uint64_t numbers[] = {0x7A, 0x1B2C, 0x3D4E5F, 0x6A7B8C9D};
    for (size_t length = 1; length <= 4; ++length) {
        quic::InitialPacket packet;
        packet.packetNumberLength = length;
        packet.packetNumber = numbers[length - 1];
        packet.frames = quic::a2CryptoFrame();
        EXPECT_EQ(QUICExtractor::serverName(quic::protect(packet)), "example.com") << "length " << length;
    }
}

TEST(QUICExtractor, CryptoFramesAndOtherFrames) {
    const Bytes hello = quic::a2ClientHello();
    const Bytes head(hello.begin(), hello.begin() + 100);
    const Bytes tail(hello.begin() + 100, hello.end());
    const Bytes first200(hello.begin(), hello.begin() + 200);
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // ACK: largest 10, delay 0, 2 ranges, first range 1, then (gap, length) pairs; ACK_ECN adds three counts.
    const Bytes ack = fromHex("020a00020101000200");
    const Bytes ackECN = fromHex("030a0001010000010203");
    struct Case {
        const char* what;
        Bytes frames;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {"reverse offset order", join({quic::cryptoFrame(100, tail), quic::cryptoFrame(0, head)}), "example.com"},
        {"gap after 200 bytes", join({quic::cryptoFrame(0, first200), quic::cryptoFrame(300, Bytes(50, 0x41))}),
         "example.com"},
        {"only a frame above offset 0", quic::cryptoFrame(5, hello), std::nullopt},
        {"ack, ecn, padding and ping first", join({ack, ackECN, Bytes{0x00, 0x01}, quic::a2CryptoFrame()}),
         "example.com"},
        {"unknown frame type", join({Bytes{0x1c}, quic::a2CryptoFrame()}), std::nullopt},
        {"CRYPTO data past the plaintext", join({Bytes(1100, 0x00), quic::cryptoFrame(0, Bytes(100, 0))}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        quic::InitialPacket packet;
        packet.frames = c.frames;
        EXPECT_EQ(QUICExtractor::serverName(quic::protect(packet)), c.name) << c.what;
    }

    // The first 200 bytes alone reach the ClientHello reader: the stream stops at the gap.
    const auto stream = QUICExtractor::collectCryptoBytes(
        join({quic::cryptoFrame(0, first200), quic::cryptoFrame(300, Bytes(50, 0x41))}));
    ASSERT_TRUE(stream);
    EXPECT_EQ(*stream, first200);
}

TEST(QUICExtractor, CoalescedSecondPacketChangesNothing) {
    Bytes datagram = a2Packet();
    quic::InitialPacket other;
    // The second packet has a different connection ID and a Length of 100. Only the first packet
    // is read, so its name is returned unchanged.
    other.destinationConnectionID = fromHex("0011223344556677");
    other.frames = quic::cryptoFrame(0, Bytes(40, 0x16));
    other.payloadLength = 100;
    const Bytes second = quic::protect(other);
    datagram.insert(datagram.end(), second.begin(), second.end());
    EXPECT_EQ(QUICExtractor::serverName(datagram), "example.com");
}

TEST(QUICExtractor, HugeLengthFieldsFailQuickly) {
    // 2^62 - 1 is the largest value an 8-byte QUIC variable-length integer can hold.
    constexpr std::uint64_t kNearMax = (std::uint64_t{1} << 62) - 1;
    // Token Length near 2^62 in an otherwise sound header.
    Bytes header = fromHex("c000000001088394c8f03e51570800");
    quic::appendVarInt(header, kNearMax, 8);
    header.resize(1200, 0);
    EXPECT_FALSE(QUICExtractor::parseLongHeader(header));
    // Length near 2^62.
    Bytes length = fromHex("c000000001088394c8f03e5157080000");
    quic::appendVarInt(length, kNearMax, 8);
    length.resize(1200, 0);
    EXPECT_FALSE(QUICExtractor::parseLongHeader(length));
    // ACK Range Count and CRYPTO Length near 2^62, inside a sound packet and in the frame reader.
    Bytes ack = fromHex("020a00");
    quic::appendVarInt(ack, kNearMax, 8);
    ack.push_back(0x00);
    Bytes crypto = fromHex("0600");
    quic::appendVarInt(crypto, kNearMax, 8);
    Bytes cryptoOffset{0x06};
    quic::appendVarInt(cryptoOffset, kNearMax, 8);
    cryptoOffset.push_back(0x01);
    cryptoOffset.push_back(0x16);
    // Each oversized field is refused both by the frame reader directly and inside a correctly
    // protected packet.
    for (const Bytes& frames : {ack, crypto, cryptoOffset}) {
        EXPECT_FALSE(QUICExtractor::collectCryptoBytes(frames));
        quic::InitialPacket packet;
        packet.frames = frames;
        EXPECT_FALSE(QUICExtractor::serverName(quic::protect(packet)));
    }
}

}  // namespace
}  // namespace tervix
