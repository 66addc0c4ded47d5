#include "Platform/NetworkExtension/linux/QueuedFlows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "Shared/SNIExtractor.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ClientHellos.h"
#include "tests/support/Hex.h"
#include "tests/support/TempDir.h"

namespace tervix::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Action = QueuedFlows::Action;
using Verdict = QueuedFlows::Verdict;
using namespace std::chrono_literals;

constexpr size_t kMss = 1448;

std::vector<Bytes> readPackets(const std::string& name) {
    std::istringstream lines(testing::readFile(testing::sourceDir() + "/tests/Platform/fixtures/" + name));
    std::vector<Bytes> packets;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) packets.push_back(testing::fromHex(line));
    }
    return packets;
}

size_t payloadOffset(const Bytes& ip) {
    const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
    return ihl + static_cast<size_t>(ip[ihl + 12] >> 4) * 4;
}

std::uint32_t sequenceOf(const Bytes& ip) {
    const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
    return static_cast<std::uint32_t>(ip[ihl + 4]) << 24 | static_cast<std::uint32_t>(ip[ihl + 5]) << 16 |
           static_cast<std::uint32_t>(ip[ihl + 6]) << 8 | ip[ihl + 7];
}

// `payload` sent in segments of at most `mss` bytes each, with the headers of the IPv4 TCP
// segment `like`, from its sequence number on, as the kernel sends it on a link of MTU 1500.
std::vector<Bytes> segmentsOf(const Bytes& like, std::span<const std::uint8_t> payload, size_t mss) {
    const size_t header = payloadOffset(like);
    const size_t ihl = static_cast<size_t>(like[0] & 0x0f) * 4;
    std::uint32_t sequence = sequenceOf(like);
    std::vector<Bytes> out;
    for (size_t at = 0; at < payload.size(); at += mss) {
        const auto part = payload.subspan(at, std::min(mss, payload.size() - at));
        Bytes segment(like.begin(), like.begin() + static_cast<std::ptrdiff_t>(header));
        segment.insert(segment.end(), part.begin(), part.end());
        segment[2] = static_cast<std::uint8_t>(segment.size() >> 8);
        segment[3] = static_cast<std::uint8_t>(segment.size());
        for (int i = 0; i < 4; ++i)
            segment[ihl + 4 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
        sequence += static_cast<std::uint32_t>(part.size());
        out.push_back(std::move(segment));
    }
    return out;
}

std::vector<Bytes> segmented(const Bytes& ip, size_t mss) {
    return segmentsOf(ip, std::span<const std::uint8_t>(ip).subspan(payloadOffset(ip)), mss);
}

// The same segment from another source port: another flow.
Bytes onPort(Bytes ip, std::uint16_t port) {
    const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
    ip[ihl] = static_cast<std::uint8_t>(port >> 8);
    ip[ihl + 1] = static_cast<std::uint8_t>(port);
    return ip;
}

// The same segment with these TCP flags.
Bytes withFlags(Bytes ip, std::uint8_t flags) {
    ip[static_cast<size_t>(ip[0] & 0x0f) * 4 + 13] = flags;
    return ip;
}

// An IPv4 UDP datagram 10.0.0.2:50000 -> 10.77.0.1:443.
Bytes udpDatagram(const Bytes& payload) {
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

// Peeks every flow and drops those whose server name (else endpoint) is in `blocked`, and, as
// the filter does while it blocks a domain, a ClientHello it cannot read the name of; remembers
// what it was asked.
class ScriptedProvider final : public NEFilterDataProvider {
public:
    std::vector<std::string> blocked;
    NEFilterNewFlowVerdict newFlowVerdict =
        NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, QueuedFlows::kHoldLimit);
    int newFlows = 0;
    std::vector<Bytes> looks;
    std::vector<std::string> names;

    void startFilter(StartCompletion completion) override { completion(std::nullopt); }
    void stopFilter(long, StopCompletion completion) override { completion(); }
    NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>&) override {
        ++newFlows;
        return newFlowVerdict;
    }
    NEFilterDataVerdict handleOutboundData(const std::shared_ptr<NEFilterFlow>& flow, std::uint64_t,
                                           std::span<const std::uint8_t> bytes) override {
        looks.emplace_back(bytes.begin(), bytes.end());
        const auto* socketFlow = dynamic_cast<const NEFilterSocketFlow*>(flow.get());
        auto name = SNIExtractor::serverName(bytes);
        names.push_back(name.value_or(socketFlow->remoteEndpoint()->host()->hostname));
        for (const auto& host : blocked) {
            if (names.back() == host) return NEFilterDataVerdict::dropVerdict();
        }
        const auto extent = SNIExtractor::helloExtent(bytes);
        const bool unreadable =
            extent == SNIExtractor::HelloExtent::tooLong || (extent == SNIExtractor::HelloExtent::cut && !name);
        return unreadable && !blocked.empty() ? NEFilterDataVerdict::dropVerdict()
                                              : NEFilterDataVerdict::allowVerdict();
    }
};

// `ip` as the queue hands it over, sent by a socket of `owner`.
QueuedPacket fromOwner(const Bytes& ip, std::optional<std::uint32_t> owner) {
    auto packet = QueuedPacket::parse(ip);
    EXPECT_TRUE(packet);
    packet->owner = owner;
    return *packet;
}

class QueuedFlowsTest : public ::testing::Test {
protected:
    std::vector<Verdict> feed(const Bytes& ip, std::optional<std::uint32_t> owner = {}) {
        return flows_.onPacket(++id_, fromOwner(ip, owner), provider_.get(), now_);
    }

    // The recorded connection of openssl s_client with a 2.3 KB ClientHello (a long ALPN list)
    // for api.openai.com: SYN, ACK, the ClientHello, a closing alert.
    const std::vector<Bytes> recorded_ = readPackets("openssl-long-alpn-hello.hex");
    std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
    QueuedFlows flows_{QueuedFlows::Options{{}, SNIExtractor::helloIncomplete, {}}};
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
    EXPECT_EQ(feed(hello[1]), (std::vector<Verdict>{{3, Action::drop}, {4, Action::drop}}));
    EXPECT_EQ(provider_->newFlows, 1);
    ASSERT_EQ(provider_->looks.size(), 1u);
    EXPECT_EQ(provider_->looks[0].size(), recorded_[2].size() - payloadOffset(recorded_[2]));
    EXPECT_EQ(provider_->names, std::vector<std::string>{"api.openai.com"});
    // Queued before the connection's mark took effect: refused like the rest of it.
    EXPECT_EQ(feed(recorded_[3]), (std::vector<Verdict>{{5, Action::drop}}));
    EXPECT_EQ(provider_->newFlows, 1);
    EXPECT_EQ(flows_.heldPackets(), 0u);
}

// The queues run side by side, so a flow's segments may come in any order; a retransmission
// adds only what it has beyond the bytes already in. Whatever the order, the ClientHello is
// judged once, whole, up to the 64 KiB its header may declare.
TEST_F(QueuedFlowsTest, AClientHelloIsJudgedWholeInAnyOrder) {
    const Bytes& syn = recorded_[0];
    const Bytes& like = recorded_[2];
    const Bytes recorded(like.begin() + static_cast<std::ptrdiff_t>(payloadOffset(like)), like.end());
    const Bytes long40k = testing::clientHelloRecords("api.openai.com", 40000);
    const Bytes largest = testing::clientHelloRecords("api.openai.com", SNIExtractor::kMaxJoinedHello);
    const auto reversed = [](size_t count) {
        std::vector<size_t> order;
        for (size_t i = count; i-- > 0;)
            order.push_back(i);
        return order;
    };
    const auto inOrder = [](size_t count) {
        std::vector<size_t> order(count);
        std::iota(order.begin(), order.end(), size_t{0});
        return order;
    };
    const auto shuffled = [&](size_t count) {
        auto order = inOrder(count);
        std::shuffle(order.begin(), order.end(), std::mt19937(72));
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(count / 2), {0, count - 1});  // repeats
        return order;
    };
    struct Case {
        std::string what;
        const Bytes* hello;
        size_t mss;
        bool opening;
        std::function<std::vector<size_t>(size_t)> order;
    };
    const std::vector<Case> cases = {
        {"recorded, in three segments out of order", &recorded, 1000, true,
         [](size_t) {
             return std::vector<size_t>{2, 0, 0, 1};
         }},
        {"recorded, reversed", &recorded, 1000, true, reversed},
        {"40 KB, in order", &long40k, kMss, true, inOrder},
        {"40 KB, reversed", &long40k, kMss, true, reversed},
        {"40 KB, shuffled with repeats", &long40k, kMss, true, shuffled},
        {"64 KiB, reversed", &largest, kMss, true, reversed},
        {"64 KiB, in order, without the opening", &largest, kMss, false, inOrder},
        {"40 KB, its start first and then the rest reversed, without the opening", &long40k, kMss, false,
         [&](size_t count) {
             auto order = reversed(count);
             std::rotate(order.rbegin(), order.rbegin() + 1, order.rend());
             return order;
         }},
    };
    for (const auto& c : cases) {
        QueuedFlows flows({{}, SNIExtractor::helloIncomplete, {}});
        auto provider = std::make_shared<ScriptedProvider>();
        provider->blocked = {"api.openai.com"};
        const auto segments = segmentsOf(like, *c.hello, c.mss);
        const auto order = c.order(segments.size());
        std::uint32_t id = 0;
        if (c.opening) {
            EXPECT_EQ(flows.onPacket(++id, *QueuedPacket::parse(syn), provider.get(), now_).size(), 1u) << c.what;
        }
        std::vector<Verdict> verdicts;
        for (const auto index : order) {
            EXPECT_TRUE(verdicts.empty()) << c.what << ": decided before the last segment";
            verdicts = flows.onPacket(++id, *QueuedPacket::parse(segments[index]), provider.get(), now_);
        }
        EXPECT_EQ(verdicts.size(), order.size()) << c.what;
        EXPECT_TRUE(std::all_of(verdicts.begin(), verdicts.end(), [](const Verdict& v) {
            return v.action == Action::drop;
        })) << c.what;
        EXPECT_EQ(provider->newFlows, 1) << c.what;
        ASSERT_EQ(provider->looks.size(), 1u) << c.what;
        EXPECT_EQ(provider->looks[0], *c.hello) << c.what;
        EXPECT_EQ(provider->names, std::vector<std::string>{"api.openai.com"}) << c.what;
        EXPECT_EQ(flows.heldPackets(), 0u) << c.what;
    }
}

// Without the opening the stream's start is not known, and bytes that begin no message are judged
// at once; when an earlier segment was queued behind them, the stream is judged again from it.
TEST_F(QueuedFlowsTest, AnEarlierSegmentBehindAJudgedOneIsJudgedFromItsPlace) {
    provider_->blocked = {"api.openai.com"};
    const auto segments = segmentsOf(recorded_[2], testing::clientHelloRecords("api.openai.com", 5000), kMss);
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(feed(segments[2]), (std::vector<Verdict>{{1, Action::allow}}));  // no message begins here
    EXPECT_EQ(feed(segments[3]), (std::vector<Verdict>{{2, Action::allow}}));  // after it: its verdict
    EXPECT_EQ(feed(segments[1]), (std::vector<Verdict>{{3, Action::allow}}));  // before it: judged again
    // The stream's first bytes: a ClientHello whose name the filter cannot see in them.
    EXPECT_EQ(feed(segments[0]), (std::vector<Verdict>{{4, Action::drop}}));
    EXPECT_EQ(provider_->looks.back(),
              Bytes(segments[0].begin() + static_cast<std::ptrdiff_t>(payloadOffset(segments[0])), segments[0].end()));
    EXPECT_EQ(feed(segments[1]), (std::vector<Verdict>{{5, Action::drop}}));
    EXPECT_EQ(provider_->newFlows, 3);
}

// A fast open carries the first bytes in the opening segment itself.
TEST_F(QueuedFlowsTest, AnOpeningSegmentsDataStartsTheStream) {
    const auto hello = segmented(recorded_[2], kMss);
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
    sequence += 1 + static_cast<std::uint32_t>(kMss);
    for (int i = 0; i < 4; ++i)
        rest[ihl + 4 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));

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
        Bytes payload;
        size_t peek;
        size_t looked;  // bytes given to the provider after the segments; 0 when still held
    };
    const auto first = [](const Bytes& bytes, size_t count) {
        return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
    };
    const Bytes hello = testing::clientHelloRecords("api.openai.com", 20000);
    // A 60 KB ClientHello in records of 16 bytes: half again as long on the wire.
    const Bytes smallRecords = testing::handshakeRecords(testing::clientHelloMessage("api.openai.com", 60000), 16);
    const std::vector<Case> cases = {
        {"not TLS", Bytes(600, 'G'), QueuedFlows::kHoldLimit, 600},
        {"the peek count reached", hello, 1000, 1000},
        {"a ClientHello that declares more than 64 KiB",
         first(testing::clientHelloRecords("api.openai.com", SNIExtractor::kMaxJoinedHello + 1), 3000),
         QueuedFlows::kHoldLimit, kMss},
        {"a ClientHello not yet whole", first(hello, 19000), QueuedFlows::kHoldLimit, 0},
        {"more than the hold limit of one", smallRecords, SNIExtractor::kMaxHelloBytes * 2, QueuedFlows::kHoldLimit},
    };
    for (const auto& c : cases) {
        QueuedFlows flows({{}, SNIExtractor::helloIncomplete, {}});
        auto provider = std::make_shared<ScriptedProvider>();
        provider->newFlowVerdict = NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, c.peek);
        (void)flows.onPacket(0, *QueuedPacket::parse(recorded_[0]), provider.get(), now_);
        std::uint32_t id = 0;
        for (const auto& segment : segmentsOf(recorded_[2], c.payload, kMss)) {
            if (!provider->looks.empty()) break;
            (void)flows.onPacket(++id, *QueuedPacket::parse(segment), provider.get(), now_);
        }
        EXPECT_EQ(provider->looks.empty() ? 0 : provider->looks[0].size(), c.looked) << c.what;
        EXPECT_EQ(flows.heldPackets(), c.looked == 0 ? id : 0) << c.what;
    }
}

TEST_F(QueuedFlowsTest, ADatagramIsJudgedAlone) {
    // The client Initial of the QUIC test vectors: its first datagram is all there is to read.
    const auto initial = testing::fromHex(
        testing::readFile(testing::sourceDir() + "/tests/Extension/fixtures/rfc9001-a2-client-initial.hex"));
    provider_->blocked = {"10.77.0.1"};
    EXPECT_EQ(feed(udpDatagram(initial)), (std::vector<Verdict>{{1, Action::drop}}));
    ASSERT_EQ(provider_->looks.size(), 1u);
    EXPECT_EQ(provider_->looks[0], initial);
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
    EXPECT_EQ(feed(recorded_[0]), (std::vector<Verdict>{{4, Action::allow}}));
    EXPECT_EQ(provider_->newFlows, 2);
    provider_->newFlowVerdict = NEFilterNewFlowVerdict::dropVerdict();
    now_ += QueuedFlows::kDecidedLifetime + 1s;
    EXPECT_EQ(feed(recorded_[1]), (std::vector<Verdict>{{5, Action::pass}}));  // nothing to judge in it
    EXPECT_EQ(feed(recorded_[2]), (std::vector<Verdict>{{6, Action::drop}}));
    EXPECT_EQ(provider_->newFlows, 3);
}

// Openings that never send, or first messages that never end, cannot grow what the filter
// keeps: past its bounds the oldest flows pass unjudged and are forgotten.
TEST_F(QueuedFlowsTest, WhatIsKeptIsBounded) {
    constexpr std::uint16_t kFirstPort = 10000;
    for (std::uint16_t i = 0; i <= QueuedFlows::kMaxPeekingPerOwner; ++i) {
        EXPECT_EQ(feed(onPort(recorded_[0], kFirstPort + i)).size(), 1u);
    }
    EXPECT_EQ(flows_.peekingFlows(), QueuedFlows::kMaxPeekingPerOwner);
    EXPECT_EQ(flows_.takePassedOver(), (QueuedFlows::PassedOver{1, 0}));
    EXPECT_EQ(flows_.takePassedOver(), (QueuedFlows::PassedOver{0, 0}));
    // The oldest was forgotten: its first bytes are a new flow; the next oldest is still known.
    const int asked = provider_->newFlows;
    (void)feed(onPort(recorded_[2], kFirstPort + 1));
    EXPECT_EQ(provider_->newFlows, asked);
    (void)feed(onPort(recorded_[2], kFirstPort));
    EXPECT_EQ(provider_->newFlows, asked + 1);

    // First messages that stay unfinished: their held packets pass, oldest first, to keep the
    // bytes within bounds.
    QueuedFlows flows({{}, SNIExtractor::helloIncomplete, {}});
    const auto start = segmentsOf(recorded_[2], testing::clientHelloRecords("a.test", 40000), 16384)[0];
    std::vector<Verdict> passed;
    for (std::uint16_t i = 0; i < 200; ++i) {
        for (const auto& verdict :
             flows.onPacket(i, *QueuedPacket::parse(onPort(start, kFirstPort + i)), provider_.get(), now_)) {
            passed.push_back(verdict);
        }
    }
    EXPECT_LE(flows.peekingFlows() * 16384, QueuedFlows::kMaxPeekedBytes);
    ASSERT_FALSE(passed.empty());
    for (size_t i = 0; i < passed.size(); ++i)
        EXPECT_EQ(passed[i], (Verdict{i, Action::pass}));
    EXPECT_EQ(flows.takePassedOver().unjudged, passed.size());

    // Decisions kept for a connection's stragglers: the oldest is forgotten.
    QueuedFlows decided({{}, SNIExtractor::helloIncomplete, {}});
    provider_->newFlowVerdict = NEFilterNewFlowVerdict::dropVerdict();
    for (std::uint16_t i = 0; i <= QueuedFlows::kMaxDecided; ++i)
        (void)decided.onPacket(i, *QueuedPacket::parse(onPort(recorded_[0], kFirstPort + i)), provider_.get(), now_);
    provider_->newFlowVerdict = NEFilterNewFlowVerdict::allowVerdict();
    EXPECT_EQ(decided.onPacket(9000, *QueuedPacket::parse(onPort(recorded_[2], kFirstPort + 1)), provider_.get(), now_),
              (std::vector<Verdict>{{9000, Action::drop}}));
    EXPECT_EQ(decided.onPacket(9001, *QueuedPacket::parse(onPort(recorded_[2], kFirstPort)), provider_.get(), now_),
              (std::vector<Verdict>{{9001, Action::allow}}));
}

// A flood of unfinished first messages passes over only its own owner's flows: another user's
// flow waiting for the rest of its ClientHello is still judged whole, by its name. Past the
// bound in all, the owner holding the most gives way.
TEST_F(QueuedFlowsTest, OneOwnersFloodPassesOverOnlyItsOwnFlows) {
    constexpr std::uint32_t kVictim = 1000;
    constexpr std::uint32_t kFlooder = 2000;
    provider_->blocked = {"api.openai.com"};
    const auto hello = segmented(recorded_[2], kMss);
    const auto unfinished = segmentsOf(recorded_[2], testing::clientHelloRecords("a.test", 65000), 60000)[0];

    (void)feed(recorded_[0], kVictim);
    EXPECT_TRUE(feed(hello[0], kVictim).empty());
    for (std::uint16_t i = 0; i < 200; ++i) {
        for (const auto& verdict : feed(onPort(unfinished, static_cast<std::uint16_t>(20000 + i)), kFlooder))
            EXPECT_NE(verdict.id, 2u) << "the victim's held segment went with the flood";
    }
    EXPECT_GT(flows_.takePassedOver().unjudged, 0u);
    const auto rest = feed(hello[1], kVictim);
    EXPECT_EQ(rest, (std::vector<Verdict>{{2, Action::drop}, {id_, Action::drop}}));
    EXPECT_EQ(provider_->names, std::vector<std::string>{"api.openai.com"});

    // Four owners of many openings each, none past its own bound, and one of a single flow.
    QueuedFlows flows({{}, SNIExtractor::helloIncomplete, {}});
    std::uint32_t id = 0;
    (void)flows.onPacket(++id, fromOwner(recorded_[0], kVictim), provider_.get(), now_);
    std::uint16_t port = 20000;
    for (std::uint32_t owner = kFlooder; owner < kFlooder + 4; ++owner) {
        for (size_t i = 0; i < QueuedFlows::kMaxPeeking / 4; ++i)
            (void)flows.onPacket(++id, fromOwner(onPort(recorded_[0], ++port), owner), provider_.get(), now_);
    }
    EXPECT_EQ(flows.peekingFlows(), QueuedFlows::kMaxPeeking);
    EXPECT_EQ(flows.takePassedOver().unjudged, 1u);
    const int asked = provider_->newFlows;
    (void)flows.onPacket(++id, fromOwner(hello[0], kVictim), provider_.get(), now_);
    EXPECT_EQ(provider_->newFlows, asked) << "the single flow was forgotten";
}

// While a domain is blocked, a flow passed over with part of its ClientHello held is refused:
// the rest of it would otherwise be judged without the name it began with.
TEST_F(QueuedFlowsTest, AFlowPassedOverWithPartOfItsHelloHeldIsRefused) {
    const auto hello = segmented(recorded_[2], kMss);
    const auto unfinished = segmentsOf(recorded_[2], testing::clientHelloRecords("a.test", 65000), 60000)[0];
    struct Case {
        std::string what;
        bool refuses;    // a domain is blocked
        bool flood;      // passed over by its owner's flood, else by its lifetime
        bool withBytes;  // part of its ClientHello was held
        Action rest;     // the verdict for what it sends next
        size_t looks;    // what the provider was shown of it
    };
    const std::vector<Case> cases = {
        {"its owner's flood passed it over", true, true, true, Action::drop, 0},
        {"it paused past its lifetime", true, false, true, Action::drop, 0},
        {"it paused past its lifetime, no domain blocked", false, false, true, Action::allow, 1},
        {"its owner's flood passed it over before a byte", true, true, false, Action::drop, 1},
    };
    for (const auto& c : cases) {
        QueuedFlows flows({{}, SNIExtractor::helloIncomplete, [&c] { return c.refuses; }});
        auto provider = std::make_shared<ScriptedProvider>();
        provider->blocked = {"api.openai.com"};
        auto now = now_;
        std::uint32_t id = 0;
        (void)flows.onPacket(++id, fromOwner(recorded_[0], 7), provider.get(), now);
        if (c.withBytes) {
            EXPECT_TRUE(flows.onPacket(++id, fromOwner(hello[0], 7), provider.get(), now).empty()) << c.what;
        }
        const std::uint32_t held = id;
        std::vector<Verdict> passed;
        if (c.flood) {
            for (std::uint16_t i = 0; i < 8; ++i) {
                const auto more =
                    flows.onPacket(++id, fromOwner(onPort(unfinished, 20000 + i), 7), provider.get(), now);
                passed.insert(passed.end(), more.begin(), more.end());
            }
        } else {
            now += QueuedFlows::kPeekLifetime + 2s;
            passed = flows.expire(now);
            EXPECT_EQ(flows.peekingFlows(), 0u) << c.what;
        }
        // What it still held when it was passed over goes as its verdict will (long before its
        // lifetime ended, its held packet passed at the hold deadline).
        if (c.withBytes) {
            const Action heldAction = c.flood && c.refuses ? Action::drop : Action::pass;
            EXPECT_NE(std::find(passed.begin(), passed.end(), Verdict{held, heldAction}), passed.end()) << c.what;
        }
        // (The flood's own flows, unfinished, are refused too.)
        if (!c.flood) {
            EXPECT_EQ(flows.takePassedOver().refused, c.withBytes && c.refuses ? 1u : 0u) << c.what;
        }
        const auto next = [&](const Bytes& ip) {
            const auto verdicts = flows.onPacket(++id, fromOwner(ip, 7), provider.get(), now);
            return verdicts.size() == 1 && verdicts[0].id == id ? std::optional(verdicts[0].action) : std::nullopt;
        };
        EXPECT_EQ(next(c.withBytes ? hello[1] : recorded_[2]), c.rest) << c.what;
        EXPECT_EQ(provider->looks.size(), c.looks) << c.what;
        // Its stragglers go the same way; a new connection on the same ends is judged anew.
        EXPECT_EQ(next(recorded_[3]), c.rest) << c.what;
        (void)next(recorded_[0]);
        EXPECT_EQ(next(recorded_[2]), Action::drop) << c.what;
        EXPECT_EQ(provider->names.back(), "api.openai.com") << c.what;
    }
}

// The receiving end keeps the first copy of a byte it got: a later segment over the same bytes
// cannot show the filter another name than the server reads.
TEST_F(QueuedFlowsTest, AnOverlappingSegmentLeavesTheBytesAlreadyIn) {
    const Bytes blocked = testing::clientHelloRecords("api.openai.com");
    const Bytes other = testing::clientHelloRecords("xyz.openai.com");
    ASSERT_EQ(blocked.size(), other.size());
    provider_->blocked = {"api.openai.com"};
    (void)feed(recorded_[0]);
    // All but the last byte, the name's first letters among them.
    EXPECT_TRUE(feed(segmentsOf(recorded_[2], blocked, blocked.size() - 1)[0]).empty());
    // The whole message again, with another name where the first bytes already are.
    EXPECT_EQ(feed(segmentsOf(recorded_[2], other, other.size())[0]),
              (std::vector<Verdict>{{2, Action::drop}, {3, Action::drop}}));
    EXPECT_EQ(provider_->looks, std::vector<Bytes>{blocked});
}

// A flow waiting for its first message ends with its connection, and one that never sends a
// byte is forgotten within seconds.
TEST_F(QueuedFlowsTest, ClosingOrSilenceEndsAWaitingFlow) {
    constexpr std::uint8_t kFinAck = 0x11;
    constexpr std::uint8_t kRst = 0x04;
    const auto start = segmented(recorded_[2], 1000)[0];
    struct Case {
        std::string what;
        bool withBytes;
        std::optional<std::uint8_t> closing;
        std::chrono::seconds later;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"closed without a byte", false, kFinAck, 0s, false},
        {"reset with part of its ClientHello held", true, kRst, 0s, false},
        {"closed with part of its ClientHello held", true, kFinAck, 0s, false},
        {"silent, within seconds", false, std::nullopt, QueuedFlows::kOpeningLifetime - 1s, true},
        {"silent, seconds later", false, std::nullopt, QueuedFlows::kOpeningLifetime + 1s, false},
        {"part of its ClientHello in, seconds later", true, std::nullopt, QueuedFlows::kOpeningLifetime + 1s, true},
        {"part of its ClientHello in, long after", true, std::nullopt, QueuedFlows::kPeekLifetime + 1s, false},
    };
    for (const auto& c : cases) {
        QueuedFlows flows({{}, SNIExtractor::helloIncomplete, {}});
        auto now = now_;
        std::vector<Verdict> verdicts = flows.onPacket(1, *QueuedPacket::parse(recorded_[0]), provider_.get(), now);
        if (c.withBytes) {
            EXPECT_TRUE(flows.onPacket(2, *QueuedPacket::parse(start), provider_.get(), now).empty()) << c.what;
        }
        if (c.closing) {
            verdicts =
                flows.onPacket(3, *QueuedPacket::parse(withFlags(recorded_[1], *c.closing)), provider_.get(), now);
            const std::vector<Verdict> expected = c.withBytes
                                                      ? std::vector<Verdict>{{3, Action::pass}, {2, Action::pass}}
                                                      : std::vector<Verdict>{{3, Action::pass}};
            EXPECT_EQ(verdicts, expected) << c.what;
        }
        now += c.later;
        (void)flows.expire(now);
        EXPECT_EQ(flows.peekingFlows(), c.kept ? 1u : 0u) << c.what;
    }
}

TEST_F(QueuedFlowsTest, WithoutAProviderEverythingPassesAndNothingIsKept) {
    (void)feed(recorded_[0]);
    EXPECT_TRUE(feed(segmented(recorded_[2], kMss)[0]).empty());
    EXPECT_EQ(flows_.onPacket(9, *QueuedPacket::parse(recorded_[3]), nullptr, now_),
              (std::vector<Verdict>{{2, Action::pass}, {9, Action::pass}}));
    EXPECT_EQ(flows_.heldPackets(), 0u);
}

}  // namespace
}  // namespace tervix::platform
