/*
 * Tests QueuedFlows, which is given one parsed packet at a time with a caller-chosen id, a filter
 * provider and a clock reading, and answers with verdicts for whichever packets it has decided, so
 * one call may return several verdicts or none. The packets come from a hex fixture of one
 * recorded TCP connection, re-cut into segments or edited here, and from hand-built UDP datagrams.
 * ScriptedProvider plays the filter and records every flow it is asked about and every byte run it
 * is shown. The fixture's time never moves on its own: tests add to now_ and call expire to reach
 * deadlines.
 */
#include "Platform/NetworkExtension/linux/QueuedFlows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Shared/SNIExtractor.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/Hex.h"
#include "tests/support/TempDir.h"

namespace tervix::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Action = QueuedFlows::Action;
using Verdict = QueuedFlows::Verdict;
using namespace std::chrono_literals;

// 1448 payload bytes is 1500 less 20 bytes of IPv4 header, 20 of TCP header and 12 of TCP options.
constexpr size_t kMss = 1448;

// Each non-empty line of the fixture is one whole IPv4 packet in hex, so a trailing newline adds
// no empty packet.
std::vector<Bytes> readPackets(const std::string& name) {
    std::istringstream lines(testing::readFile(testing::sourceDir() + "/tests/Platform/fixtures/" + name));
    std::vector<Bytes> packets;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) packets.push_back(testing::fromHex(line));
    }
    return packets;
}

// Assumes TCP. The IPv4 header length is the low nibble of byte 0 in 32-bit words, and the TCP
// header length is the high nibble of the TCP header's byte 12. For example, 0x45 and a data
// offset of 8 give 20 + 32, so the payload starts at byte 52.
size_t payloadOffset(const Bytes& ip) {
    const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
    return ihl + static_cast<size_t>(ip[ihl + 12] >> 4) * 4;
}

// An IPv4 TCP segment cut into segments of at most `mss` payload bytes, as the kernel sends it
// on a link of MTU 1500.
std::vector<Bytes> segmented(const Bytes& ip, size_t mss) {
    // Every segment reuses the original IP and TCP headers, options included, and only the length
    // and sequence fields are rewritten.
    const size_t header = payloadOffset(ip);
    const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
    // The TCP sequence number is big-endian in bytes 4 to 7 of the TCP header.
    std::uint32_t sequence = static_cast<std::uint32_t>(ip[ihl + 4]) << 24 |
                             static_cast<std::uint32_t>(ip[ihl + 5]) << 16 |
                             static_cast<std::uint32_t>(ip[ihl + 6]) << 8 | ip[ihl + 7];
    std::vector<Bytes> out;
    // A 2000-byte payload with mss 1448 gives segments of 1448 and 552 bytes. An empty payload
    // gives no segment at all.
    for (size_t at = header; at < ip.size(); at += mss) {
        const size_t length = std::min(mss, ip.size() - at);
        Bytes segment(ip.begin(), ip.begin() + static_cast<std::ptrdiff_t>(header));
        segment.insert(segment.end(), ip.begin() + static_cast<std::ptrdiff_t>(at),
                       ip.begin() + static_cast<std::ptrdiff_t>(at + length));
        // The IPv4 total length in bytes 2 and 3 must match the shortened packet, or parsing would
        // read past it.
        segment[2] = static_cast<std::uint8_t>(segment.size() >> 8);
        segment[3] = static_cast<std::uint8_t>(segment.size());
        for (int i = 0; i < 4; ++i)
            segment[ihl + 4 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
        // Advancing by the bytes just cut makes the segments tile the stream with no gap or
        // overlap.
        sequence += static_cast<std::uint32_t>(length);
        out.push_back(std::move(segment));
    }
    return out;
}

// An IPv4 UDP datagram 10.0.0.2:50000 -> 10.77.0.1:443.
Bytes udpDatagram(const Bytes& payload) {
    // 20 bytes of IPv4 header plus 8 of UDP header plus the payload.
    const size_t total = 28 + payload.size();
    Bytes packet = {0x45,
                    0,
                    static_cast<std::uint8_t>(total >> 8),
                    static_cast<std::uint8_t>(total),
                    0,
                    0,
                    0,
                    0,
                    64,
                    17,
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
    // The UDP length counts its own 8 header bytes plus the payload. A zero UDP checksum means
    // none over IPv4.
    const Bytes header = {50000 >> 8,
                          50000 & 0xff,
                          443 >> 8,
                          443 & 0xff,
                          static_cast<std::uint8_t>((total - 20) >> 8),
                          static_cast<std::uint8_t>(total - 20),
                          0,
                          0};
    packet.insert(packet.end(), header.begin(), header.end());
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// Peeks every flow and drops those whose server name (else endpoint) is in `blocked`;
// remembers what it was asked.
class ScriptedProvider final : public NEFilterDataProvider {
public:
    // Matched exactly against the name recorded for each look, so case and spelling must agree.
    std::vector<std::string> blocked;
    // The last argument is how many outbound bytes the filter wants to peek; WhatEndsTheHold
    // varies it per case.
    NEFilterNewFlowVerdict newFlowVerdict = NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, 16384);
    int newFlows = 0;
    std::vector<Bytes> looks;
    std::vector<std::string> names;

    void startFilter(StartCompletion completion) override { completion(std::nullopt); }
    void stopFilter(long, StopCompletion completion) override { completion(); }
    // The count shows whether QueuedFlows reuses an earlier decision or asks again.
    NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>&) override {
        ++newFlows;
        return newFlowVerdict;
    }
    // Each call is one look. The name is the SNI when the bytes carry a readable ClientHello, else
    // the remote host as text. The cast assumes every flow here is a socket flow.
    NEFilterDataVerdict handleOutboundData(const std::shared_ptr<NEFilterFlow>& flow, std::uint64_t,
                                           std::span<const std::uint8_t> bytes) override {
        looks.emplace_back(bytes.begin(), bytes.end());
        const auto* socketFlow = dynamic_cast<const NEFilterSocketFlow*>(flow.get());
        auto name = SNIExtractor::serverName(bytes);
        names.push_back(name.value_or(socketFlow->remoteEndpoint()->host()->hostname));
        for (const auto& host : blocked) {
            if (names.back() == host) return NEFilterDataVerdict::dropVerdict();
        }
        return NEFilterDataVerdict::allowVerdict();
    }
};

class QueuedFlowsTest : public ::testing::Test {
protected:
    // Ids count up from 1 in feed order, so the ids in the expected verdicts name the packets by
    // the order they were fed.
    std::vector<Verdict> feed(const Bytes& ip) {
        const auto packet = QueuedPacket::parse(ip);
        EXPECT_TRUE(packet);
        return flows_.onPacket(++id_, *packet, provider_.get(), now_);
    }

    // The recorded connection of openssl s_client with a 2.3 KB ClientHello (a long ALPN list)
    // for api.openai.com: SYN, ACK, the ClientHello, a closing alert.
    const std::vector<Bytes> recorded_ = readPackets("openssl-long-alpn-hello.hex");
    std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
    // helloIncomplete lets QueuedFlows tell a ClientHello that is still arriving, and so worth
    // holding, from one that is complete.
    QueuedFlows flows_{QueuedFlows::Options{{}, SNIExtractor::helloIncomplete}};
    // Starts at the clock's epoch and changes only when a test adds to it.
    QueuedFlows::Clock::time_point now_{};
    std::uint32_t id_ = 0;
};

TEST_F(QueuedFlowsTest, HoldsTheSegmentsOfALongClientHelloForOneLook) {
    ASSERT_EQ(recorded_.size(), 4u);
    const auto hello = segmented(recorded_[2], kMss);
    ASSERT_EQ(hello.size(), 2u);
    provider_->blocked = {"api.openai.com"};

    EXPECT_EQ(feed(recorded_[0]), (std::vector<Verdict>{{1, Action::pass}}));  // SYN: asked, peeked
    EXPECT_EQ(feed(recorded_[1]), (std::vector<Verdict>{{2, Action::pass}}));  // ACK
    EXPECT_TRUE(feed(hello[0]).empty());                                       // held
    EXPECT_EQ(flows_.heldPackets(), 1u);
    // The held first segment (id 3) is released with the segment that completes the hello (id 4),
    // both with the one drop decision.
    EXPECT_EQ(feed(hello[1]), (std::vector<Verdict>{{3, Action::drop}, {4, Action::drop}}));
    EXPECT_EQ(provider_->newFlows, 1);
    ASSERT_EQ(provider_->looks.size(), 1u);
    // A single look covering the whole payload shows the two segments were joined before the
    // provider saw them.
    EXPECT_EQ(provider_->looks[0].size(), recorded_[2].size() - payloadOffset(recorded_[2]));
    EXPECT_EQ(provider_->names, std::vector<std::string>{"api.openai.com"});
    // Queued before the connection's mark took effect: refused like the rest of it.
    EXPECT_EQ(feed(recorded_[3]), (std::vector<Verdict>{{5, Action::drop}}));
    EXPECT_EQ(provider_->newFlows, 1);
    EXPECT_EQ(flows_.heldPackets(), 0u);
}

// The queues run side by side, so a flow's segments may come in any order; a retransmission
// adds only what it has beyond the bytes already in.
TEST_F(QueuedFlowsTest, SegmentsOutOfOrderOrRepeatedMakeTheSameStream) {
    const auto hello = segmented(recorded_[2], 1000);  // three segments
    ASSERT_EQ(hello.size(), 3u);
    // With 1000-byte cuts there are three segments. Orders repeat segment 0 to check that a
    // retransmission adds nothing, and every order ends on the segment that completes the stream.
    const std::vector<std::vector<size_t>> orders = {{2, 0, 0, 1}, {1, 2, 0}, {0, 0, 2, 1}};
    for (const auto& order : orders) {
        QueuedFlows flows({{}, SNIExtractor::helloIncomplete});
        auto provider = std::make_shared<ScriptedProvider>();
        std::uint32_t id = 0;
        (void)flows.onPacket(++id, *QueuedPacket::parse(recorded_[0]), provider.get(), now_);
        std::vector<Verdict> verdicts;
        for (const auto index : order) {
            EXPECT_TRUE(verdicts.empty()) << "decided before the last segment";
            verdicts = flows.onPacket(++id, *QueuedPacket::parse(hello[index]), provider.get(), now_);
        }
        // Each packet fed, repeats included, gets exactly one verdict once the flow is decided.
        EXPECT_EQ(verdicts.size(), order.size()) << order.size();
        ASSERT_EQ(provider->looks.size(), 1u);
        EXPECT_EQ(provider->looks[0].size(), recorded_[2].size() - payloadOffset(recorded_[2]));
        EXPECT_EQ(provider->names, std::vector<std::string>{"api.openai.com"});
    }
}

// A fast open carries the first bytes in the opening segment itself.
TEST_F(QueuedFlowsTest, AnOpeningSegmentsDataStartsTheStream) {
    const auto hello = segmented(recorded_[2], kMss);
    // The SYN gains the first segment's payload, making it an opening segment that carries data.
    Bytes opening = recorded_[0];
    opening.insert(opening.end(), hello[0].begin() + static_cast<std::ptrdiff_t>(payloadOffset(hello[0])),
                   hello[0].end());
    opening[2] = static_cast<std::uint8_t>(opening.size() >> 8);
    opening[3] = static_cast<std::uint8_t>(opening.size());
    // The rest follows right after the opening's data, as the client numbers it.
    Bytes rest = hello[1];
    const size_t ihl = static_cast<size_t>(rest[0] & 0x0f) * 4;
    std::uint32_t sequence = 0;
    for (int i = 0; i < 4; ++i)
        sequence = sequence << 8 | opening[ihl + 4 + i];
    // The SYN uses one sequence number and its data uses 1448 more, so the rest starts at the
    // initial sequence number + 1449.
    sequence += 1 + static_cast<std::uint32_t>(kMss);
    for (int i = 0; i < 4; ++i)
        rest[ihl + 4 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));

    // The opening segment is held like any partial hello, and the rest releases both packets.
    EXPECT_TRUE(feed(opening).empty());
    EXPECT_EQ(feed(rest).size(), 2u);
    ASSERT_EQ(provider_->looks.size(), 1u);
    EXPECT_EQ(provider_->names, std::vector<std::string>{"api.openai.com"});
}

TEST_F(QueuedFlowsTest, HeldPacketsPassAtTheirDeadlineWhileTheLookStillWaitsForTheRest) {
    const auto hello = segmented(recorded_[2], kMss);
    provider_->blocked = {"api.openai.com"};
    (void)feed(recorded_[0]);
    EXPECT_TRUE(feed(hello[0]).empty());
    // One millisecond short of kHoldDeadline nothing is due; at the deadline the held segment (id
    // 2) passes without any look having been made.
    now_ += QueuedFlows::kHoldDeadline - 1ms;
    EXPECT_TRUE(flows_.expire(now_).empty());
    now_ += 1ms;
    EXPECT_EQ(flows_.expire(now_), (std::vector<Verdict>{{2, Action::pass}}));
    EXPECT_TRUE(provider_->looks.empty());
    // The rest comes late: the flow is still judged on the whole ClientHello.
    EXPECT_EQ(feed(hello[1]), (std::vector<Verdict>{{3, Action::drop}}));
    EXPECT_EQ(provider_->names, std::vector<std::string>{"api.openai.com"});
}

TEST_F(QueuedFlowsTest, WhatEndsTheHold) {
    struct Case {
        std::string what;
        Bytes firstPayload;
        size_t peek;
        size_t looked;  // bytes given to the provider after that one segment; 0 when held
    };
    // 600 bytes of 'G' do not start a TLS record, so there is nothing to wait for and the provider
    // gets all 600 bytes at once.
    Bytes notTls(600, 'G');
    Bytes endless = {0x16, 0x03, 0x01, 0x40, 0x00, 0x01, 0x00, 0x50, 0x00};  // a 20 KB ClientHello
    // Zero padding to one full segment makes the first packet carry kMss bytes.
    endless.resize(kMss, 0);
    const auto hello = segmented(recorded_[2], kMss);
    const Bytes firstHelloSegment(hello[0].begin() + static_cast<std::ptrdiff_t>(payloadOffset(hello[0])),
                                  hello[0].end());
    const std::vector<Case> cases = {
        {"not TLS", notTls, 16384, 600},
        {"the peek count reached", firstHelloSegment, 1000, 1000},
        {"a ClientHello longer than held", endless, 16384, 0},
    };
    for (const auto& c : cases) {
        QueuedFlows flows({{}, SNIExtractor::helloIncomplete});
        auto provider = std::make_shared<ScriptedProvider>();
        provider->newFlowVerdict = NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, c.peek);
        // Reuses the recorded hello's headers with the case's payload in place of the original, so
        // ports and sequence stay those of the real connection.
        Bytes ip(recorded_[2].begin(), recorded_[2].begin() + static_cast<std::ptrdiff_t>(payloadOffset(recorded_[2])));
        ip.insert(ip.end(), c.firstPayload.begin(), c.firstPayload.end());
        ip[2] = static_cast<std::uint8_t>(ip.size() >> 8);
        ip[3] = static_cast<std::uint8_t>(ip.size());
        const auto verdicts = flows.onPacket(1, *QueuedPacket::parse(ip), provider.get(), now_);
        // An empty verdict list means the segment is being held; any look means the flow was
        // decided from this single segment.
        EXPECT_EQ(verdicts.empty(), c.looked == 0) << c.what;
        EXPECT_EQ(provider->looks.empty() ? 0 : provider->looks[0].size(), c.looked) << c.what;
    }
    // Held no further than 16 KiB, however long the message says it is.
    QueuedFlows flows({{}, SNIExtractor::helloIncomplete});
    std::uint32_t id = 0;
    std::vector<Verdict> verdicts;
    for (const auto& segment : segmented(
             [&] {
                 Bytes ip(recorded_[2].begin(),
                          recorded_[2].begin() + static_cast<std::ptrdiff_t>(payloadOffset(recorded_[2])));
                 ip.insert(ip.end(), endless.begin(), endless.end());
                 // Pads the payload to 20000 bytes, more than the hold limit, so the cut into
                 // segments must stop partway.
                 ip.resize(ip.size() + 20000 - endless.size(), 0);
                 ip[2] = static_cast<std::uint8_t>(ip.size() >> 8);
                 ip[3] = static_cast<std::uint8_t>(ip.size());
                 return ip;
             }(),
             kMss)) {
        // Feeding stops at the first decision, since later segments would be judged by the cached
        // verdict.
        if (verdicts.empty()) verdicts = flows.onPacket(++id, *QueuedPacket::parse(segment), provider_.get(), now_);
    }
    // 11 segments of 1448 give 15928 bytes, still under 16384, and the 12th crosses the limit, so
    // all 12 are released together.
    EXPECT_EQ(verdicts.size(), 12u);  // 12 segments make 16 KiB
    ASSERT_EQ(provider_->looks.size(), 1u);
    // The look is cut to exactly kHoldLimit bytes, not the whole message.
    EXPECT_EQ(provider_->looks[0].size(), QueuedFlows::kHoldLimit);
}

TEST_F(QueuedFlowsTest, ADatagramIsJudgedAlone) {
    // The client Initial of the QUIC test vectors: its first datagram is all there is to read.
    const auto initial = testing::fromHex(
        testing::readFile(testing::sourceDir() + "/tests/Extension/fixtures/rfc9001-a2-client-initial.hex"));
    // The QUIC Initial yields no server name here, so the provider falls back to the datagram's
    // destination address.
    provider_->blocked = {"10.77.0.1"};
    EXPECT_EQ(feed(udpDatagram(initial)), (std::vector<Verdict>{{1, Action::drop}}));
    ASSERT_EQ(provider_->looks.size(), 1u);
    EXPECT_EQ(provider_->looks[0], initial);
    // A second datagram on the same ends is dropped from the stored decision without a new look at
    // the flow.
    EXPECT_EQ(feed(udpDatagram(initial)), (std::vector<Verdict>{{2, Action::drop}}));
    EXPECT_EQ(provider_->newFlows, 1);
}

TEST_F(QueuedFlowsTest, ADecisionAtTheFirstPacketHoldsForTheWholeConnection) {
    provider_->newFlowVerdict = NEFilterNewFlowVerdict::dropVerdict();
    EXPECT_EQ(feed(recorded_[0]), (std::vector<Verdict>{{1, Action::drop}}));
    EXPECT_EQ(feed(recorded_[1]), (std::vector<Verdict>{{2, Action::drop}}));
    EXPECT_EQ(feed(segmented(recorded_[2], kMss)[0]), (std::vector<Verdict>{{3, Action::drop}}));
    EXPECT_EQ(provider_->newFlows, 1);
    // Long after, or for a connection opened anew on the same ends, the filter is asked again.
    provider_->newFlowVerdict = NEFilterNewFlowVerdict::allowVerdict();
    // A new SYN on the same ends counts as a new connection, so the provider is asked again and
    // its allow replaces the stored drop.
    EXPECT_EQ(feed(recorded_[0]), (std::vector<Verdict>{{4, Action::allow}}));
    EXPECT_EQ(provider_->newFlows, 2);
    provider_->newFlowVerdict = NEFilterNewFlowVerdict::dropVerdict();
    // Once kDecidedLifetime has passed, the stored decision is gone and even a mid-connection ACK
    // asks again.
    now_ += QueuedFlows::kDecidedLifetime + 1s;
    EXPECT_EQ(feed(recorded_[1]), (std::vector<Verdict>{{5, Action::drop}}));
    EXPECT_EQ(provider_->newFlows, 3);
}

TEST_F(QueuedFlowsTest, WithoutAProviderEverythingPassesAndNothingIsKept) {
    (void)feed(recorded_[0]);
    EXPECT_TRUE(feed(segmented(recorded_[2], kMss)[0]).empty());
    // A call with no provider releases the segment held from before (id 2) along with its own
    // packet (id 9), both passing.
    EXPECT_EQ(flows_.onPacket(9, *QueuedPacket::parse(recorded_[3]), nullptr, now_),
              (std::vector<Verdict>{{2, Action::pass}, {9, Action::pass}}));
    EXPECT_EQ(flows_.heldPackets(), 0u);
}

}  // namespace
}  // namespace tervix::platform
