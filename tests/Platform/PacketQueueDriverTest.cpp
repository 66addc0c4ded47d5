/*
 * Tests the Linux packet-queue side in three parts. QueuedPacket::parse turns raw IPv4 or IPv6
 * bytes into protocol, destination and payload, and returns empty for anything it cannot read.
 * PacketQueueDriver's nft rule text is checked by searching its lines and by letting nft check it
 * inside a scratch network namespace. VerdictWatchdog::parseQueueTable picks one queue's row out
 * of the kernel's queue table. The helpers ipv4 and ipv6Udp build packets byte by byte, so each
 * case decides exactly which header field is wrong.
 */
#include "Platform/NetworkExtension/linux/PacketQueueDriver.h"
#include "tests/support/NetNamespace.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tervix::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An IPv4 packet 10.0.0.2:40000 -> 10.77.0.1:443 of `protocol`, with `payload`.
Bytes ipv4(int protocol, const std::string& payload, std::uint16_t fragment = 0, size_t tcpOptions = 0) {
    // TCP gets its 20-byte header plus the option bytes, and every other protocol gets an 8-byte
    // header, ICMP included; with 12 option bytes the TCP header is 32 bytes.
    const size_t transport = protocol == 6 ? 20 + tcpOptions : 8;
    // The IPv4 total length covers the 20-byte header, the transport header and the payload; UDP
    // with "quic" gives 20 + 8 + 4 = 32.
    const size_t total = 20 + transport + payload.size();
    // 0x45 is version 4 with a five-word header, bytes 6 and 7 take the fragment field, 64 is the
    // TTL, and the checksum stays zero.
    Bytes packet = {0x45,
                    0,
                    static_cast<std::uint8_t>(total >> 8),
                    static_cast<std::uint8_t>(total),
                    0,
                    0,
                    static_cast<std::uint8_t>(fragment >> 8),
                    static_cast<std::uint8_t>(fragment),
                    64,
                    static_cast<std::uint8_t>(protocol),
                    0,
                    0,
                    10,
                    0,
                    0,
                    2,
                    10,
                    77,
                    0,
                    1};
    // Both TCP and UDP keep their ports in bytes 0 to 3; everything else stays zero, including the
    // UDP length and checksum.
    Bytes header(transport, 0);
    header[0] = 40000 >> 8;
    header[1] = 40000 & 0xff;
    header[2] = 443 >> 8;
    header[3] = 443 & 0xff;
    // The TCP data offset is the header length in 32-bit words, kept in the high nibble of byte
    // 12: 32 bytes gives 8, written as 0x80. The parser needs it to find where the payload starts
    // after the options.
    if (protocol == 6) header[12] = static_cast<std::uint8_t>((transport / 4) << 4);
    packet.insert(packet.end(), header.begin(), header.end());
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// An IPv6 UDP packet ::1 port 5353 -> 2001:db8::7 port 8443.
Bytes ipv6Udp(const std::string& payload) {
    // With no extension headers, the UDP length 8 + payload is also the IPv6 payload length.
    const size_t length = 8 + payload.size();
    // 0x60 is version 6, bytes 4 and 5 hold the payload length, next header 17 is UDP, and the hop
    // limit is 64.
    Bytes packet = {0x60, 0, 0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 17, 64};
    Bytes source(16, 0);
    source[15] = 1;
    Bytes destination = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    packet.insert(packet.end(), source.begin(), source.end());
    packet.insert(packet.end(), destination.begin(), destination.end());
    // Only the low byte of the UDP length is written, which holds while the payload stays under
    // 248 bytes.
    Bytes header = {5353 >> 8, 5353 & 0xff, 8443 >> 8, 8443 & 0xff, 0, static_cast<std::uint8_t>(length), 0, 0};
    packet.insert(packet.end(), header.begin(), header.end());
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

TEST(PacketQueueDriver, ParsesWhatAVerdictNeeds) {
    struct Case {
        std::string what;
        Bytes packet;
        int protocol;
        std::string destination;
        std::uint16_t port;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"TCP handshake", ipv4(6, ""), 6, "10.77.0.1", 443, ""},
        {"TCP with options and data", ipv4(6, "hello", 0, 12), 6, "10.77.0.1", 443, "hello"},
        {"UDP", ipv4(17, "quic"), 17, "10.77.0.1", 443, "quic"},
        {"IPv6 UDP", ipv6Udp("dgram"), 17, "2001:db8::7", 8443, "dgram"},
    };
    for (const auto& c : cases) {
        // Every case must parse; each expectation names its case so a failure points at the
        // packet.
        const auto packet = QueuedPacket::parse(c.packet);
        ASSERT_TRUE(packet) << c.what;
        EXPECT_EQ(packet->protocol, c.protocol) << c.what;
        EXPECT_EQ(packet->destination.addressText(), c.destination) << c.what;
        EXPECT_EQ(packet->destination.port(), c.port) << c.what;
        EXPECT_EQ(std::string(packet->payload.begin(), packet->payload.end()), c.payload) << c.what;
    }
    // Padding past the IP length is not payload.
    auto padded = ipv4(17, "quic");
    // Six zero bytes follow the 32 bytes that the total length announces; the parser must stop at
    // the announced length, so the payload stays 4 bytes.
    padded.resize(padded.size() + 6, 0);
    EXPECT_EQ(QueuedPacket::parse(padded)->payload.size(), 4u);
}

TEST(PacketQueueDriver, PassesWhatItCannotRead) {
    // ipv4(6, "hello") is 45 bytes; cutting it to 30 leaves only 10 of the 20 TCP header bytes.
    auto truncated = ipv4(6, "hello");
    truncated.resize(30);
    auto lyingLength = ipv4(17, "quic");
    // The packet is 32 bytes, but its total length now claims 200.
    lyingLength[3] = 200;
    // 0x0010 sets a fragment offset of 16 units of 8 bytes, so the packet carries no transport
    // header; forty 0x20 bytes read as IP version 2.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"ICMP", ipv4(1, "ping")},
        {"later fragment", ipv4(17, "rest", 0x0010)},
        {"truncated TCP header", truncated},
        {"length beyond the packet", lyingLength},
        {"not IP", Bytes(40, 0x20)},
    };
    for (const auto& [what, bytes] : cases) {
        EXPECT_FALSE(QueuedPacket::parse(bytes)) << what;
    }
}

// Collects, in order, every line of text that contains part, so the rule text can be checked
// without depending on its layout.
std::vector<std::string> linesHolding(const std::string& text, const std::string& part) {
    std::istringstream lines(text);
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

// The rules never hold traffic for a filter that is gone, and keep refusing what it dropped.
TEST(PacketQueueDriver, RulesPassWithoutAListenerAndRefuseWhatWasDropped) {
    const auto text = PacketQueueDriver::rulesText(7);
    const auto queueRules = linesHolding(text, "queue num 7");
    // Exactly one rule sends traffic to queue 7, and it must carry bypass so packets go through
    // when nothing listens on the queue.
    ASSERT_EQ(queueRules.size(), 1u) << text;
    EXPECT_NE(queueRules[0].find("bypass"), std::string::npos) << queueRules[0];
    for (const auto* protocol : {"tcp", "udp"}) {
        // The legacy rule is an argument list; for both protocols it must contain --queue-bypass
        // as a separate argument.
        const auto rule = PacketQueueDriver::legacyQueueRule(protocol, 7);
        EXPECT_NE(std::find(rule.begin(), rule.end(), "--queue-bypass"), rule.end()) << protocol;
    }
    // Asking for the rules without queueing leaves no queue rule at all.
    EXPECT_TRUE(linesHolding(PacketQueueDriver::rulesText(7, false), "queue num").empty());

    // The client's later packets of a connection marked dropped are refused by the connection's
    // mark alone, whatever the packet carries; TCP with a reset.
    bool refusesLaterPackets = false;
    // At least one refuse rule must match on the connection mark in the original direction with no
    // condition on the packet mark.
    for (const auto& line : linesHolding(text, "ct mark 0x74766664 goto refuse")) {
        refusesLaterPackets |=
            line.find("meta mark") == std::string::npos && line.find("ct direction original") != std::string::npos;
    }
    EXPECT_TRUE(refusesLaterPackets) << text;
    // Exactly one line rejects TCP with a reset.
    EXPECT_EQ(linesHolding(text, "meta l4proto tcp reject with tcp reset").size(), 1u) << text;
}

// Both tables are what nft takes: the one that queues may be refused only by a kernel that
// cannot queue, never for its wording, or machines that can queue would never use it.
TEST(PacketQueueDriver, NftTakesTheTablesAsWritten) {
    std::string whyNot;
    // If the namespace cannot be made, whyNot receives the reason and the test is skipped.
    const auto ns = testing::NetNamespace::create(whyNot);
    if (!ns) GTEST_SKIP() << "Skipped: " << whyNot;
    for (const bool queueRule : {true, false}) {
        testing::ChildOptions options;
        options.input = PacketQueueDriver::rulesText(7, queueRule);
        // nft -c reads the table from standard input and only checks it, without loading it.
        const auto check = ns->run({"nft", "-c", "-f", "-"}, options);
        EXPECT_EQ(check.err.find("syntax error"), std::string::npos) << check.err;
        // Only the table without the queue rule must be accepted outright; the other may still
        // fail on a kernel that cannot queue, but never with a syntax error.
        if (!queueRule) {
            EXPECT_EQ(check.exitCode, 0) << check.err;
        }
    }
}

TEST(VerdictWatchdog, ReadsItsQueueFromTheKernelsTable) {
    // The third field, 17, is read as waiting and the eighth, 891234, as lastId; the first field
    // picks the row.
    const std::string table =
        "    0  12345     0 2 65535     0     0        7  1\n"
        "29814   4321    17 2 65535     3     1   891234  1\n";
    const auto state = VerdictWatchdog::parseQueueTable(table, 29814);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->waiting, 17u);
    EXPECT_EQ(state->lastId, 891234u);
    EXPECT_EQ(VerdictWatchdog::parseQueueTable(table, 0)->lastId, 7u);
    // A queue with no row, a row with too few fields and empty text all give no state.
    EXPECT_FALSE(VerdictWatchdog::parseQueueTable(table, 1));
    EXPECT_FALSE(VerdictWatchdog::parseQueueTable("29814 1 2\n", 29814));
    EXPECT_FALSE(VerdictWatchdog::parseQueueTable("", 29814));
}

}  // namespace
}  // namespace tervix::platform
