#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "Platform/NetworkExtension/NEFilterDataProvider.h"
#include "Platform/NetworkExtension/linux/OriginalDestination.h"

namespace tervix::platform {

// One outbound packet as the queue hands it over, reduced to what a verdict needs.
struct QueuedPacket {
    int protocol = 0;  // 6 or 17
    SocketAddress source;
    SocketAddress destination;
    std::span<const std::uint8_t> payload;
    // TCP only: the sequence number of the first payload byte (or where it would be), and
    // whether this opens a connection.
    std::uint32_t sequence = 0;
    bool opening = false;

    // From the bytes of an IPv4 or IPv6 packet; nothing for what a verdict cannot use.
    [[nodiscard]] static std::optional<QueuedPacket> parse(std::span<const std::uint8_t> ipPacket);
};

// What the content filter's packet-queue driver decides, apart from the queue itself: which
// provider call a packet leads to and which queued packets get which verdict. A flow's first
// packet goes to the new-flow handler; on a peek verdict its payload segments are held until
// they hold the whole first message (as `wantsMore` judges it) or the peek count, and then go
// to the outbound-data handler in one piece. A flow once decided keeps its verdict for the
// packets that were queued before the connection's mark took effect. Clock-free: the caller
// passes the time.
class QueuedFlows {
public:
    using Clock = std::chrono::steady_clock;
    enum class Action { pass, allow, drop };
    // A queued packet's id, unique among all the queues served (the caller's to compose).
    using PacketId = std::uint64_t;
    struct Verdict {
        PacketId id;
        Action action;
        bool operator==(const Verdict&) const = default;
    };
    struct Options {
        // The flow's attributes (its owner's audit token), looked up at its first packet.
        std::function<NEFilterSocketFlow::Attributes(const QueuedPacket&)> attributes;
        // Whether the first outbound bytes begin a message that is still to be completed.
        std::function<bool(std::span<const std::uint8_t>)> wantsMore;
    };

    // The most of a flow's first bytes held for one look, whatever the peek asks.
    static constexpr size_t kHoldLimit = 16384;
    // Held packets pass unjudged after this; their bytes still count for the flow's verdict.
    static constexpr std::chrono::milliseconds kHoldDeadline{250};
    // A flow peeked but silent this long is forgotten; its next payload is a new flow.
    static constexpr std::chrono::seconds kPeekLifetime{120};
    // How long a decided flow's verdict is repeated for packets queued before its mark.
    static constexpr std::chrono::seconds kDecidedLifetime{5};

    explicit QueuedFlows(Options options);

    // The verdicts to give now for `packet` (queue id `id`) and for packets held before it;
    // none while the packet is held. Without a provider every packet passes and nothing is kept.
    [[nodiscard]] std::vector<Verdict> onPacket(PacketId id, const QueuedPacket& packet, NEFilterDataProvider* provider,
                                                Clock::time_point now);
    // Held packets past their deadline pass; flows silent past their lifetime are forgotten.
    [[nodiscard]] std::vector<Verdict> expire(Clock::time_point now);
    [[nodiscard]] size_t heldPackets() const;
    // The same for every packet of one flow: where the packet's flow is kept, when several
    // tables share the flows.
    [[nodiscard]] static size_t flowHash(const QueuedPacket& packet);

private:
    struct Key {
        std::array<std::uint8_t, 37> bytes{};
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept;
    };
    struct Peeking {
        std::shared_ptr<NEFilterFlow> flow;
        Clock::time_point since;
        size_t peekLimit = 0;
        std::vector<std::uint8_t> bytes;  // the first payload bytes, in stream order
        bool sequenceKnown = false;       // from the opening segment, else the first with payload
        std::uint32_t nextSequence = 0;
        // Segments that came ahead of a gap (the queues run side by side), kept until it fills.
        std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> ahead;
        std::vector<PacketId> held;  // without a verdict yet
        Clock::time_point heldSince;
    };
    struct Decided {
        Action action;
        Clock::time_point at;
    };

    static Key keyOf(const QueuedPacket& packet);
    std::vector<Verdict> newFlow(PacketId id, const QueuedPacket& packet, const Key& key,
                                 NEFilterDataProvider& provider, Clock::time_point now);
    static void append(Peeking& peeking, std::uint32_t sequence, std::span<const std::uint8_t> payload);
    std::vector<Verdict> payload(PacketId id, const QueuedPacket& packet, const Key& key, Peeking& peeking,
                                 NEFilterDataProvider& provider, Clock::time_point now);
    void remember(const Key& key, Action action, Clock::time_point now);

    const Options options_;
    std::unordered_map<Key, Peeking, KeyHash> peeking_;
    std::unordered_map<Key, Decided, KeyHash> decided_;
    Clock::time_point lastSweep_{};
};

}  // namespace tervix::platform
