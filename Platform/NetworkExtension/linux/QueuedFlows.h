#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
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
    // TCP only: the sequence number of the first payload byte (or where it would be), whether
    // this opens a connection, and whether it ends one (a FIN or a reset).
    std::uint32_t sequence = 0;
    bool opening = false;
    bool ending = false;
    // The uid of the socket that sent it, where the queue tells it.
    std::optional<std::uint32_t> owner;

    // From the bytes of an IPv4 or IPv6 packet; nothing for what a verdict cannot use.
    [[nodiscard]] static std::optional<QueuedPacket> parse(std::span<const std::uint8_t> ipPacket);
};

// What the content filter's packet-queue driver decides, apart from the queue itself: which
// provider call a packet leads to and which queued packets get which verdict. A flow's first
// packet that has something to judge (a TCP opening, payload, a datagram) goes to the new-flow
// handler; on a peek verdict its payload segments are held, placed by their sequence numbers
// whatever order they come in, until the stream's first bytes hold the whole first message (as
// `wantsMore` judges it) or the peek count, and then go to the outbound-data handler in one
// piece. A flow once decided keeps its verdict for the packets that were queued before the
// connection's mark took effect. What it keeps is bounded per owning uid and in all, and past a
// bound the oldest flows of the owner over it (in all: of the owner holding the most) are passed
// over, so one user's flood passes over only that user's flows. A flow passed over with part of
// its first message held is refused while `refusesPassedOver` says so: what follows that part
// could otherwise be judged without the name it began with. Clock-free: the caller passes the time.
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
        // Whether a flow passed over (by the bounds or its lifetime) with part of its first
        // message held is refused from then on; asked at each such flow. Unset: never.
        std::function<bool()> refusesPassedOver;
    };
    // Flows passed over since the last count: all of them, and those of them refused.
    struct PassedOver {
        size_t unjudged = 0;  // to keep within the bounds
        size_t refused = 0;   // by the bounds or their lifetime, with part of their first message held
        bool operator==(const PassedOver&) const = default;
    };

    // The most of a flow's first bytes held for one look, whatever the peek asks: a 64 KiB
    // message and the headers of the records that carry it.
    static constexpr size_t kHoldLimit = 64 * 1024 + 64;
    // Held packets pass unjudged after this; their bytes still count for the flow's verdict.
    static constexpr std::chrono::milliseconds kHoldDeadline{250};
    // A flow opened but without a byte this long is forgotten: its first payload is a new flow.
    static constexpr std::chrono::seconds kOpeningLifetime{10};
    // A flow whose first message is partly in is forgotten this long after it was opened.
    static constexpr std::chrono::seconds kPeekLifetime{120};
    // How long a decided flow's verdict is repeated for packets queued before its mark.
    static constexpr std::chrono::seconds kDecidedLifetime{5};
    // The most undecided flows one table keeps, and the most memory their first bytes take.
    static constexpr size_t kMaxPeeking = 512;
    static constexpr size_t kMaxPeekedBytes = size_t{1} << 20;
    // The same for the flows of one owning uid.
    static constexpr size_t kMaxPeekingPerOwner = kMaxPeeking / 4;
    static constexpr size_t kMaxPeekedBytesPerOwner = kMaxPeekedBytes / 4;
    // The most decided flows one table remembers; the oldest is forgotten first.
    static constexpr size_t kMaxDecided = 1024;
    // The most refused flows one table remembers per owning uid until their next packet.
    static constexpr size_t kMaxRefusedPerOwner = 256;

    explicit QueuedFlows(Options options);

    // The verdicts to give now for `packet` (queue id `id`) and for packets held before it;
    // none while the packet is held. Without a provider every packet passes and nothing is kept.
    [[nodiscard]] std::vector<Verdict> onPacket(PacketId id, const QueuedPacket& packet, NEFilterDataProvider* provider,
                                                Clock::time_point now);
    // Held packets past their deadline pass; flows silent past their lifetime are forgotten.
    [[nodiscard]] std::vector<Verdict> expire(Clock::time_point now);
    [[nodiscard]] size_t heldPackets() const;
    [[nodiscard]] size_t peekingFlows() const { return peeking_.size(); }
    // The flows passed over since the last call.
    [[nodiscard]] PassedOver takePassedOver() { return std::exchange(passedOver_, PassedOver{}); }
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
    // Parts of the stream that are in, as sorted, disjoint [from, to) offsets from its start.
    using Ranges = std::vector<std::pair<size_t, size_t>>;
    struct Peeking {
        std::shared_ptr<NEFilterFlow> flow;
        Clock::time_point since;
        size_t peekLimit = 0;
        // The stream's first byte: known from the opening, else the earliest seen so far.
        bool startKnown = false;
        std::uint32_t start = 0;
        std::vector<std::uint8_t> bytes;  // by their offset from `start`, as far as any has come
        Ranges received;
        std::vector<PacketId> held;  // without a verdict yet
        Clock::time_point heldSince;
        std::uint32_t owner = 0;
        std::list<Key>::iterator age;  // its place in its owner's `ages`, oldest first
    };
    // What one owning uid has kept.
    struct Owner {
        std::list<Key> ages;  // its waiting flows, oldest first
        size_t bytes = 0;     // their footprints
        // Its refused flows in the order they were refused, with their times: an entry whose
        // time no longer matches its flow's is left from an earlier refusal.
        std::deque<std::pair<Key, Clock::time_point>> refused;
    };
    struct Decided {
        Action action;
        Clock::time_point at;
        // An allowed TCP flow judged from bytes that need not have been its first (no opening
        // was seen): where they began, so that an earlier segment still queued is judged too.
        std::optional<std::uint32_t> judgedFrom;
    };

    static Key keyOf(const QueuedPacket& packet);
    [[nodiscard]] std::shared_ptr<NEFilterFlow> makeFlow(const QueuedPacket& packet) const;
    [[nodiscard]] bool complete(std::span<const std::uint8_t> bytes, size_t limit) const;
    std::vector<Verdict> newFlow(PacketId id, const QueuedPacket& packet, const Key& key,
                                 NEFilterDataProvider& provider, Clock::time_point now, bool judgeNow);
    std::vector<Verdict> payload(PacketId id, const QueuedPacket& packet, const Key& key, Peeking& peeking,
                                 NEFilterDataProvider& provider, Clock::time_point now);
    static void place(Peeking& peeking, std::uint32_t sequence, std::span<const std::uint8_t> payload);
    // Passes what the flow holds and forgets it.
    void release(std::unordered_map<Key, Peeking, KeyHash>::iterator entry, std::vector<Verdict>& out);
    void forget(std::unordered_map<Key, Peeking, KeyHash>::iterator entry);
    // Passes over what the flow holds, refusing it when it held part of its first message and
    // refusals are asked for, and forgets it.
    void passOver(std::unordered_map<Key, Peeking, KeyHash>::iterator entry, Clock::time_point now,
                  std::vector<Verdict>& out);
    void keepWithinBounds(std::uint32_t owner, Clock::time_point now, std::vector<Verdict>& out);
    // Forgets an owner that keeps nothing.
    void dropIfIdle(std::unordered_map<std::uint32_t, Owner>::iterator owner);
    void remember(const Key& key, Action action, Clock::time_point now, std::optional<std::uint32_t> judgedFrom = {});
    [[nodiscard]] static size_t footprint(const Peeking& peeking);

    const Options options_;
    std::unordered_map<Key, Peeking, KeyHash> peeking_;
    std::unordered_map<std::uint32_t, Owner> owners_;
    size_t peekedBytes_ = 0;  // the footprints of peeking_'s entries
    PassedOver passedOver_;
    // Flows refused unjudged, until their next packet, with the time they were refused.
    std::unordered_map<Key, Clock::time_point, KeyHash> refused_;
    std::unordered_map<Key, Decided, KeyHash> decided_;
    // Decisions in the order they were made, with their times: an entry whose time no longer
    // matches its flow's is left from an earlier decision.
    std::deque<std::pair<Key, Clock::time_point>> decisions_;
    Clock::time_point lastSweep_{};
};

}  // namespace tervix::platform
