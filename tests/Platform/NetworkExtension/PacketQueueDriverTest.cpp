/*
 * Tests for the Linux packet-queue driver. They check how raw IPv4 and IPv6 bytes are parsed into
 * a QueuedPacket and which packets the parser gives up on. They check the nft rule text the driver
 * writes, and that nft accepts it inside a fresh network namespace. They check which TCP openings
 * leave the host unqueued. They also check how VerdictWatchdog reads the kernel's queue table and
 * replaces a stopped child. The namespace tests skip themselves when no namespace can be created,
 * and the packet helpers leave every checksum zero.
 */
#include "Platform/NetworkExtension/linux/PacketQueueDriver.h"
#include "tests/support/NetNamespace.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "tests/support/WaitFor.h"

namespace tervix::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An IPv4 packet 10.0.0.2:40000 -> 10.77.0.1:443 of `protocol`, with `payload`.
Bytes ipv4(int protocol, const std::string& payload, std::uint16_t fragment = 0, size_t tcpOptions = 0) {
    // TCP gets a 20-byte header plus its options, and every other protocol gets an 8-byte,
    // UDP-shaped header; with tcpOptions 12 this is 32.
    const size_t transport = protocol == 6 ? 20 + tcpOptions : 8;
    // 0x45 below means IPv4 with a 20-byte header and no options, so for UDP "quic" the total
    // length is 20 + 8 + 4 = 32.
    const size_t total = 20 + transport + payload.size();
    // `fragment` fills the flags and fragment-offset bytes, so 0x0010 marks a later fragment. TTL
    // is 64, and the addresses follow as the helper's comment gives them.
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
    // Both TCP and UDP keep the ports in the first four bytes; 40000 is written high byte first.
    Bytes header(transport, 0);
    header[0] = 40000 >> 8;
    header[1] = 40000 & 0xff;
    header[2] = 443 >> 8;
    header[3] = 443 & 0xff;
    // The TCP data offset counts 32-bit words in the upper nibble of byte 12; a 32-byte header
    // gives 8 << 4, which tells the parser where the payload starts past the options.
    if (protocol == 6) header[12] = static_cast<std::uint8_t>((transport / 4) << 4);
    packet.insert(packet.end(), header.begin(), header.end());
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// An IPv6 UDP packet ::1 port 5353 -> 2001:db8::7 port 8443.
Bytes ipv6Udp(const std::string& payload) {
    // The IPv6 payload length leaves out the fixed 40-byte header; next header 17 is UDP, and hop
    // limit is 64.
    const size_t length = 8 + payload.size();
    Bytes packet = {0x60, 0, 0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 17, 64};
    Bytes source(16, 0);
    source[15] = 1;
    Bytes destination = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    packet.insert(packet.end(), source.begin(), source.end());
    packet.insert(packet.end(), destination.begin(), destination.end());
    Bytes header = {5353 >> 8, 5353 & 0xff, 8443 >> 8, 8443 & 0xff, 0, static_cast<std::uint8_t>(length), 0, 0};
    packet.insert(packet.end(), header.begin(), header.end());
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// Each case must parse and report the protocol, the destination address as text, the port and the
// payload bytes.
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
        // ASSERT ends the test on a failed parse, so the dereferences below never touch an empty
        // result.
        const auto packet = QueuedPacket::parse(c.packet);
        ASSERT_TRUE(packet) << c.what;
        EXPECT_EQ(packet->protocol, c.protocol) << c.what;
        EXPECT_EQ(packet->destination.addressText(), c.destination) << c.what;
        EXPECT_EQ(packet->destination.port(), c.port) << c.what;
        EXPECT_EQ(std::string(packet->payload.begin(), packet->payload.end()), c.payload) << c.what;
    }
    // Padding past the IP length is not payload.
    auto padded = ipv4(17, "quic");
    // Six zero bytes past the 32-byte total length must not count as payload, so the parser bounds
    // the payload by the IP length, not by the buffer size.
    padded.resize(padded.size() + 6, 0);
    EXPECT_EQ(QueuedPacket::parse(padded)->payload.size(), 4u);
}

// Each case must come back empty from parse.
TEST(PacketQueueDriver, PassesWhatItCannotRead) {
    auto truncated = ipv4(6, "hello");
    // Thirty bytes keep the 20-byte IP header but only 10 of the 20-byte TCP header.
    truncated.resize(30);
    auto lyingLength = ipv4(17, "quic");
    // This declares a total length of 200 in a 32-byte buffer.
    lyingLength[3] = 200;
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

// Returns, in order, every line of `text` that contains `part`; empty text gives an empty vector.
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
    // ASSERT so that the bypass loop below cannot pass by checking no rules at all.
    ASSERT_FALSE(queueRules.empty()) << text;
    for (const auto& rule : queueRules)
        EXPECT_NE(rule.find("bypass"), std::string::npos) << rule;
    for (const auto* protocol : {"tcp", "udp"}) {
        // legacyQueueRule returns the rule as separate arguments, so "--queue-bypass" must appear
        // as a whole element.
        const auto rule = PacketQueueDriver::legacyQueueRule(protocol, 7);
        EXPECT_NE(std::find(rule.begin(), rule.end(), "--queue-bypass"), rule.end()) << protocol;
    }
    // With the queue rule turned off, no line may queue anything.
    EXPECT_TRUE(linesHolding(PacketQueueDriver::rulesText(7, false), "queue num").empty());

    // The client's later packets of a connection marked dropped are refused by the connection's
    // mark alone, whatever the packet carries; TCP with a reset.
    bool refusesLaterPackets = false;
    // At least one refusal must match on the connection mark in the original direction without
    // also testing the packet mark.
    for (const auto& line : linesHolding(text, "ct mark 0x74766664 goto refuse")) {
        refusesLaterPackets |=
            line.find("meta mark") == std::string::npos && line.find("ct direction original") != std::string::npos;
    }
    EXPECT_TRUE(refusesLaterPackets) << text;
    // Exactly one line may refuse TCP with a reset.
    EXPECT_EQ(linesHolding(text, "meta l4proto tcp reject with tcp reset").size(), 1u) << text;
}

// Both tables are what nft takes: the one that queues may be refused only by a kernel that
// cannot queue, never for its wording, or machines that can queue would never use it.
TEST(PacketQueueDriver, NftTakesTheTablesAsWritten) {
    // create fills whyNot when it fails, and that text becomes the skip message.
    std::string whyNot;
    const auto ns = testing::NetNamespace::create(whyNot);
    if (!ns) GTEST_SKIP() << "Skipped: " << whyNot;
    for (const bool queueRule : {true, false}) {
        for (const bool openings : {true, false}) {
            testing::ChildOptions options;
            options.input = PacketQueueDriver::rulesText(7, queueRule, openings);
            // `nft -c` checks the ruleset read from stdin without applying it.
            const auto check = ns->run({"nft", "-c", "-f", "-"}, options);
            // A syntax error fails every combination; a nonzero exit is allowed only for the
            // queueing tables, which a kernel without queue support rejects.
            EXPECT_EQ(check.err.find("syntax error"), std::string::npos) << check.err;
            if (!queueRule) {
                EXPECT_EQ(check.exitCode, 0) << check.err;
            }
        }
    }
}

// While openings are not asked about, a connection's opening passes unqueued (it carries the
// mark that takes it past the legacy rule); one that carries data (a fast open) is queued as the
// first message it is.
TEST(PacketQueueDriver, OnlyOpeningsWithoutDataPassUnqueued) {
    std::string whyNot;
    const auto ns = testing::NetNamespace::create(whyNot);
    if (!ns) GTEST_SKIP() << "Skipped: " << whyNot;
    // Fast open without a cookie, so a client's first bytes go in its opening.
    ASSERT_EQ(ns->run({"sysctl", "-qw", "net.ipv4.tcp_fastopen=5"}).exitCode, 0);
    // The probe counts SYN-without-ACK packets at the output hook and splits them by packet mark:
    // the mark that passes the legacy rule counts as unqueued, and no mark counts as queued.
    const std::string probe =
        "table inet probe {\n\tcounter unqueued {}\n\tcounter queued {}\n"
        "\tchain c {\n\t\ttype filter hook output priority -155; policy accept;\n"
        "\t\ttcp flags & (syn | ack) == syn meta mark 0x74766670 counter name \"unqueued\"\n"
        "\t\ttcp flags & (syn | ack) == syn meta mark 0 counter name \"queued\"\n\t}\n}\n";
    // Reads the number after "packets " in nft's listing; a missing field gives -1, so the
    // equality checks below fail instead of throwing.
    const auto packets = [&](const char* counter) {
        const auto listed = ns->run({"nft", "list", "counter", "inet", "probe", counter}).out;
        const auto at = listed.find("packets ");
        return at == std::string::npos ? -1 : std::stoi(listed.substr(at + 8));
    };
    // One opening to a closed port, answered with a reset.
    const auto open = [&](int family, bool withData) {
        // The socket work runs through ns->thread and is joined before the counters are read.
        ns->thread([&] {
              sockaddr_storage to{};
              socklen_t length = 0;
              if (family == AF_INET) {
                  auto& in = reinterpret_cast<sockaddr_in&>(to);
                  in = {AF_INET, htons(9), {htonl(0x0a4d0001)}, {}};
                  length = sizeof in;
              } else {
                  auto& in6 = reinterpret_cast<sockaddr_in6&>(to);
                  in6.sin6_family = AF_INET6;
                  in6.sin6_port = htons(9);
                  in6.sin6_addr = in6addr_loopback;
                  length = sizeof in6;
              }
              // The socket is nonblocking, so connect and sendto return at once; poll then waits
              // up to five seconds for the reset to end the attempt.
              const UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
              const auto* where = reinterpret_cast<const sockaddr*>(&to);
              // With MSG_FASTOPEN, sendto puts "hello" into the SYN itself.
              if (withData) {
                  (void)::sendto(fd.get(), "hello", 5, MSG_FASTOPEN, where, length);
              } else {
                  (void)::connect(fd.get(), where, length);
              }
              pollfd done{fd.get(), POLLOUT, 0};
              (void)::poll(&done, 1, 5000);
          }).join();
    };
    struct Case {
        std::string what;
        bool openings;
        int family;
        bool withData;
        const char* counted;
    };
    const std::vector<Case> cases = {
        {"IPv4", false, AF_INET, false, "unqueued"},
        {"IPv6", false, AF_INET6, false, "unqueued"},
        {"IPv4 with data", false, AF_INET, true, "queued"},
        {"IPv4 while openings are asked", true, AF_INET, false, "queued"},
    };
    // Each case loads the driver's rules without the queue rule, plus the probe, and sends one
    // opening. The probe table is deleted afterwards, so the counters start from zero for the next
    // case.
    for (const auto& c : cases) {
        testing::ChildOptions rules;
        rules.input = PacketQueueDriver::rulesText(7, false, c.openings) + probe;
        ASSERT_EQ(ns->run({"nft", "-f", "-"}, rules).exitCode, 0) << c.what;
        open(c.family, c.withData);
        EXPECT_EQ(packets(c.counted), 1) << c.what;
        // A sum of 1 means exactly one opening was counted; a retransmitted SYN would make it 2.
        EXPECT_EQ(packets("unqueued") + packets("queued"), 1) << c.what;
        ASSERT_EQ(ns->run({"nft", "delete", "table", "inet", "probe"}).exitCode, 0);
    }
}

// The row whose first field matches the queue number is picked: waiting comes from its third field
// and lastId from its eighth. An absent queue, a row with too few fields, or empty text gives no
// result.
TEST(VerdictWatchdog, ReadsItsQueueFromTheKernelsTable) {
    const std::string table =
        "    0  12345     0 2 65535     0     0        7  1\n"
        "29814   4321    17 2 65535     3     1   891234  1\n";
    const auto state = VerdictWatchdog::parseQueueTable(table, 29814);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->waiting, 17u);
    EXPECT_EQ(state->lastId, 891234u);
    EXPECT_EQ(VerdictWatchdog::parseQueueTable(table, 0)->lastId, 7u);
    EXPECT_FALSE(VerdictWatchdog::parseQueueTable(table, 1));
    EXPECT_FALSE(VerdictWatchdog::parseQueueTable("29814 1 2\n", 29814));
    EXPECT_FALSE(VerdictWatchdog::parseQueueTable("", 29814));
}

// A stopped watchdog keeps no deadline: it is ended and another takes its place. Ending the
// driver does not wait for a stopped one either.
TEST(VerdictWatchdog, AStoppedWatchdogIsEndedAndStartedAgain) {
    // The socketpair only supplies a socket to hand to the watchdog; queue 61000 has no filter
    // behind it.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd queueSocket(pair[0]);
    const UniqueFd peer(pair[1]);
    const int sockets[] = {queueSocket.get()};
    // A queue number no filter uses: the watchdog finds nothing waiting.
    auto watchdog = VerdictWatchdog::start(sockets, 61000, 1);
    ASSERT_TRUE(watchdog);
    const pid_t first = watchdog->pid();
    // SIGSTOP freezes the watchdog's child, and restartIfEnded is polled for up to ten seconds
    // until it reports a restart.
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    std::optional<VerdictWatchdog::Restart> restart;
    ASSERT_TRUE(
        testing::waitFor([&] { return (restart = watchdog->restartIfEnded()).has_value(); }, std::chrono::seconds(10)));
    // status is the wait status, which shows the child stopped; started means a replacement with a
    // new pid is running.
    ASSERT_TRUE(restart->status);
    EXPECT_TRUE(WIFSTOPPED(*restart->status));
    EXPECT_TRUE(restart->started);
    EXPECT_NE(watchdog->pid(), first);
    EXPECT_NE(watchdog->pid(), 0);
    errno = 0;
    // Signal 0 only tests whether the process exists; ESRCH means it was both killed and reaped,
    // since an unreaped child would still be found.
    EXPECT_EQ(::kill(first, 0), -1) << "the stopped watchdog was not ended and reaped";
    EXPECT_EQ(errno, ESRCH);

    const pid_t second = watchdog->pid();
    ASSERT_EQ(::kill(second, SIGSTOP), 0);
    // Destroying the watchdog must end the stopped second child without waiting for it to resume.
    watchdog.reset();
    EXPECT_EQ(::kill(second, 0), -1);
}

}  // namespace
}  // namespace tervix::platform
