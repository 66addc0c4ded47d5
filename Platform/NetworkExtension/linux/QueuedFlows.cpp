/*
 * Turns queued outbound IPv4/IPv6 packets into verdicts from a content-filter provider.
 * QueuedPacket::parse extracts protocol, endpoints, TCP sequence and flags, and payload. onPacket
 * keys each packet by protocol and both endpoints, then either repeats a remembered verdict, adds
 * the packet to a flow still being peeked, or asks the provider about a new flow. Peeked payload
 * is placed by sequence number until its first bytes are complete, then judged once, and that
 * verdict goes to every held packet. peeking_, owners_ and peekedBytes_ must stay in step, so
 * entries leave peeking_ only through forget. The caller must call expire regularly to pass
 * overdue held packets and sweep stale flows.
 */
#include "Platform/NetworkExtension/linux/QueuedFlows.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace tervix::platform {
namespace {

// TCP flag bits as they sit in the flags byte, offset 13 of the TCP header.
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kRst = 0x04;
constexpr std::uint8_t kAck = 0x10;
// expire's lifetime sweep runs at most once per this interval, however often expire is called.
constexpr std::chrono::seconds kSweepInterval{1};
// The owner of flows whose packets came without a uid ((uid_t)-1 is no one's).
constexpr std::uint32_t kNoOwner = 0xffffffff;

// Network (big-endian) order; the caller must have checked that both bytes lie in range.
std::uint16_t read16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

// Two big-endian halves, so bytes 00 00 01 02 read as 258.
std::uint32_t read32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(read16(at)) << 16 | read16(at + 2);
}

// Any version other than 4 is built as IPv6; parse only passes 4 or 6. read16 gave the port in
// host order, so htons returns it to network order for the sockaddr.
SocketAddress endpoint(int version, const std::uint8_t* address, std::uint16_t port) {
    SocketAddress out;
    if (version == 4) {
        auto& in = reinterpret_cast<sockaddr_in&>(out.storage);
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, address, 4);
        in.sin_port = htons(port);
        out.length = sizeof in;
    } else {
        auto& in = reinterpret_cast<sockaddr_in6&>(out.storage);
        in.sin6_family = AF_INET6;
        std::memcpy(&in.sin6_addr, address, 16);
        in.sin6_port = htons(port);
        out.length = sizeof in;
    }
    return out;
}

// Address and port of one end, in a fixed 18 bytes.
void putEnd(std::uint8_t* out, const SocketAddress& address) {
    // IPv4 fills only the first 4 address bytes; the other 12 keep the zeros Key starts with, so
    // both families use the same 18-byte layout.
    if (address.family() == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address.storage);
        std::memcpy(out, &in.sin_addr, 4);
        std::memcpy(out + 16, &in.sin_port, 2);
    } else {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(address.storage);
        std::memcpy(out, &in.sin6_addr, 16);
        std::memcpy(out + 16, &in.sin6_port, 2);
    }
}

}  // namespace

// Returns nullopt for anything it cannot read fully within the buffer: a truncated header, a later
// fragment, a protocol other than TCP or UDP, or a transport header running past the packet's end.
std::optional<QueuedPacket> QueuedPacket::parse(std::span<const std::uint8_t> ip) {
    if (ip.empty()) return std::nullopt;
    QueuedPacket packet;
    size_t transport = 0;
    const std::uint8_t* sourceAddress = nullptr;
    const std::uint8_t* destinationAddress = nullptr;
    const int version = ip[0] >> 4;
    size_t end = 0;
    if (version == 4) {
        if (ip.size() < 20) return std::nullopt;
        // The header length counts 32-bit words, so a length field of 5 gives 20 bytes.
        transport = static_cast<size_t>(ip[0] & 0x0f) * 4;
        const size_t total = read16(&ip[2]);
        // A fragment after the first carries no transport header.
        if ((read16(&ip[6]) & 0x1fff) != 0 || transport < 20 || total < transport || total > ip.size()) {
            return std::nullopt;
        }
        // The payload ends at the IP total length, so padding after it in the buffer is never read
        // as payload.
        end = total;
        packet.protocol = ip[9];
        sourceAddress = &ip[12];
        destinationAddress = &ip[16];
    } else if (version == 6) {
        // Only a transport header right after the fixed header; anything else passes unasked.
        if (ip.size() < 40) return std::nullopt;
        // IPv6 payload length plus the 40-byte fixed header, clipped to the buffer: unlike IPv4, a
        // short buffer is tolerated here.
        end = std::min(ip.size(), 40 + static_cast<size_t>(read16(&ip[4])));
        transport = 40;
        // Any extension header puts a non-TCP/UDP value here, so such packets fall to the nullopt
        // below.
        packet.protocol = ip[6];
        sourceAddress = &ip[8];
        destinationAddress = &ip[24];
    } else {
        return std::nullopt;
    }
    size_t payload = 0;
    if (packet.protocol == IPPROTO_TCP) {
        // 20 bytes is the smallest TCP header; checking it against end keeps the sequence and flag
        // reads below in range.
        if (end < transport + 20) return std::nullopt;
        // Data offset in 32-bit words: a value of 8 gives a 32-byte header. The check on payload >
        // end below catches an offset past the packet.
        payload = transport + static_cast<size_t>(ip[transport + 12] >> 4) * 4;
        // An opening segment's own number is taken by the opening: data it carries (a fast open)
        // starts at the next one.
        const bool syn = (ip[transport + 13] & kSyn) != 0;
        // A SYN with sequence 1000 carries its data from 1001; the addition wraps modulo 2^32.
        packet.sequence = read32(&ip[transport + 4]) + (syn ? 1 : 0);
        // Only a SYN without ACK opens a connection; a SYN-ACK does not count as one.
        packet.opening = syn && (ip[transport + 13] & kAck) == 0;
        packet.ending = (ip[transport + 13] & (kFin | kRst)) != 0;
    } else if (packet.protocol == IPPROTO_UDP) {
        if (end < transport + 8) return std::nullopt;
        payload = transport + 8;
    } else {
        return std::nullopt;
    }
    if (payload > end) return std::nullopt;
    packet.source = endpoint(version, sourceAddress, read16(&ip[transport]));
    packet.destination = endpoint(version, destinationAddress, read16(&ip[transport + 2]));
    // The span points into the caller's buffer and is valid only while that buffer lives.
    packet.payload = ip.subspan(payload, end - payload);
    return packet;
}

// Hashes all 37 key bytes as one string, so equal keys always give equal hashes.
size_t QueuedFlows::KeyHash::operator()(const Key& key) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
}

QueuedFlows::QueuedFlows(Options options) : options_(std::move(options)) {}

// Byte 0 is the protocol, 1–18 the source, 19–36 the destination. The two directions of one
// connection therefore get different keys.
QueuedFlows::Key QueuedFlows::keyOf(const QueuedPacket& packet) {
    Key key;
    key.bytes[0] = static_cast<std::uint8_t>(packet.protocol);
    putEnd(&key.bytes[1], packet.source);
    putEnd(&key.bytes[19], packet.destination);
    return key;
}

std::vector<QueuedFlows::Verdict> QueuedFlows::onPacket(PacketId id, const QueuedPacket& packet,
                                                        NEFilterDataProvider* provider, Clock::time_point now) {
    std::vector<Verdict> out;
    if (!provider) {
        // Queued before the rules went, or before the start completed: nothing is judged, and
        // what was held goes too.
        for (const auto& [key, peeking] : peeking_) {
            for (const auto held : peeking.held)
                out.push_back({held, Action::pass});
        }
        out.push_back({id, Action::pass});
        peeking_.clear();
        owners_.clear();
        // The byte total is reset along with the maps it sums. passedOver_ and lastSweep_ are
        // kept.
        peekedBytes_ = 0;
        refused_.clear();
        decided_.clear();
        decisions_.clear();
        return out;
    }
    const Key key = keyOf(packet);
    const bool tcp = packet.protocol == IPPROTO_TCP;
    if (packet.opening) {
        // A connection opening on a tuple seen before is a new flow.
        if (const auto found = peeking_.find(key); found != peeking_.end()) release(found, out);
        // The new connection starts without the old verdict or refusal, so it is judged afresh.
        decided_.erase(key);
        refused_.erase(key);
    }
    // The lookup is skipped when nothing is refused.
    if (!refused_.empty()) {
        if (const auto found = refused_.find(key); found != refused_.end()) {
            // Passed over with part of its first message held: the rest goes with it, and the
            // drop's mark refuses the connection from here on.
            refused_.erase(found);
            // The remembered drop repeats for the flow's packets for up to kDecidedLifetime.
            remember(key, Action::drop, now);
            out.push_back({id, Action::drop});
            return out;
        }
    }
    const auto add = [&out](std::vector<Verdict> more) { out.insert(out.end(), more.begin(), more.end()); };
    bool judgeNow = false;
    if (const auto found = decided_.find(key); found != decided_.end()) {
        const auto& decided = found->second;
        // Bytes from before those the flow was judged by: the stream began earlier, and is
        // judged again from there.
        judgeNow = decided.judgedFrom && !packet.payload.empty() &&
                   static_cast<std::int32_t>(packet.sequence - *decided.judgedFrom) < 0;
        // The signed 32-bit difference copes with wraparound. Judged from 4294967290, a segment at
        // 10 gives +16 (later, so the verdict repeats), while one at 4294967280 gives −10 and
        // forces a new judgement. A stale or re-judged entry is erased, and the packet continues
        // as if unseen.
        if (now - decided.at <= kDecidedLifetime && !judgeNow) return {{id, decided.action}};
        decided_.erase(found);
    }
    if (const auto found = peeking_.find(key); found != peeking_.end()) {
        if (packet.payload.empty()) {
            out.push_back({id, Action::pass});
        } else {
            // payload may judge and forget the entry, which is why the ending check below looks
            // the key up again instead of reusing found.
            add(payload(id, packet, key, found->second, *provider, now));
        }
        // A closed or reset connection sends no more of its first message.
        if (const auto still = peeking_.find(key); packet.ending && still != peeking_.end()) release(still, out);
    } else if (tcp && !packet.opening && packet.payload.empty()) {
        // Nothing to judge: the flow's first payload-bearing segment is its first look.
        out.push_back({id, Action::pass});
    } else {
        // judgeNow makes a non-opening TCP segment be judged at once, not held.
        add(newFlow(id, packet, key, *provider, now, judgeNow));
    }
    // Bounds are checked after this packet's flow is added. Packets without a uid all count
    // against kNoOwner.
    keepWithinBounds(packet.owner.value_or(kNoOwner), now, out);
    return out;
}

// The attribute lookup copies protocol and endpoints into the lambda, so it does not depend on
// packet or its payload span. The provider sees the destination's address text and port.
std::shared_ptr<NEFilterFlow> QueuedFlows::makeFlow(const QueuedPacket& packet) const {
    // Looked up only if the provider asks, while the flow is still waiting for its verdict.
    std::function<NEFilterSocketFlow::Attributes()> attributes = [] { return NEFilterSocketFlow::Attributes{}; };
    if (options_.attributes) {
        attributes = [lookUp = options_.attributes, protocol = packet.protocol, source = packet.source,
                      destination = packet.destination] {
            QueuedPacket ends;
            ends.protocol = protocol;
            ends.source = source;
            ends.destination = destination;
            return lookUp(ends);
        };
    }
    return std::make_shared<NEFilterSocketFlow>(
        NWEndpoint(NWHostEndpoint{packet.destination.addressText(), std::to_string(packet.destination.port())}),
        packet.protocol, std::move(attributes));
}

// True once limit bytes are in, or when some bytes are in and wantsMore is unset or says the
// message is whole. Empty bytes are complete only if limit is 0, which newFlow never passes.
bool QueuedFlows::complete(std::span<const std::uint8_t> bytes, size_t limit) const {
    return bytes.size() >= limit || (!bytes.empty() && !(options_.wantsMore && options_.wantsMore(bytes)));
}

namespace {

// Any data verdict other than drop counts as allow.
QueuedFlows::Action actionFor(const NEFilterDataVerdict& verdict) {
    return verdict.kind == NEFilterDataVerdict::Kind::drop ? QueuedFlows::Action::drop : QueuedFlows::Action::allow;
}

}  // namespace

std::vector<QueuedFlows::Verdict> QueuedFlows::newFlow(PacketId id, const QueuedPacket& packet, const Key& key,
                                                       NEFilterDataProvider& provider, Clock::time_point now,
                                                       bool judgeNow) {
    auto flow = makeFlow(packet);
    const auto verdict = provider.handleNewFlow(flow);
    const bool tcp = packet.protocol == IPPROTO_TCP;
    Action action = Action::allow;
    std::optional<std::uint32_t> judgedFrom;
    switch (verdict.kind) {
        case NEFilterNewFlowVerdict::Kind::allow:
            break;
        case NEFilterNewFlowVerdict::Kind::drop:
            action = Action::drop;
            break;
        case NEFilterNewFlowVerdict::Kind::filterData: {
            // Inbound bytes never reach the program; without an outbound peek nothing is left to ask.
            if (!verdict.filterOutbound || verdict.peekOutboundBytes == 0) break;
            // Even a peek of 1 MiB holds at most kHoldLimit, 65600 bytes.
            const size_t limit = std::min(verdict.peekOutboundBytes, kHoldLimit);
            // A datagram is judged alone (a QUIC Initial's name is read from the first one), and
            // so is a first segment that holds the whole first message: nothing is kept for them.
            if (!packet.opening && (judgeNow || !tcp || complete(packet.payload, limit))) {
                // Only the first limit bytes of the segment are shown to the provider.
                action = actionFor(
                    provider.handleOutboundData(flow, 0, packet.payload.first(std::min(limit, packet.payload.size()))));
                // Only an allowed TCP flow records where judging began. onPacket uses it to judge
                // again a segment from before that point.
                if (tcp && action == Action::allow) judgedFrom = packet.sequence;
                break;
            }
            // newFlow is reached only when no entry exists for key, so this creates a fresh one.
            auto& peeking = peeking_[key];
            peeking.flow = std::move(flow);
            peeking.since = now;
            peeking.peekLimit = limit;
            peeking.startKnown = packet.opening;
            peeking.start = packet.sequence;
            peeking.owner = packet.owner.value_or(kNoOwner);
            auto& owner = owners_[peeking.owner];
            owner.ages.push_back(key);
            // The stored list iterator lets forget remove the flow from its owner's ages in
            // constant time.
            peeking.age = std::prev(owner.ages.end());
            owner.bytes += footprint(peeking);
            // The same footprint goes into the owner's total and the table's total; payload and
            // forget adjust both by equal amounts.
            peekedBytes_ += footprint(peeking);
            // An opening without data passes now; the flow waits for its first payload.
            if (packet.payload.empty()) return {{id, Action::pass}};
            return payload(id, packet, key, peeking, provider, now);
        }
    }
    // Allow, drop, and a data filter with no outbound peek all end here, remembered.
    remember(key, action, now, judgedFrom);
    return {{id, action}};
}

std::vector<QueuedFlows::Verdict> QueuedFlows::payload(PacketId id, const QueuedPacket& packet, const Key& key,
                                                       Peeking& peeking, NEFilterDataProvider& provider,
                                                       Clock::time_point now) {
    // The footprint is taken before and after placing, and the difference is applied to both
    // totals, since vector capacities may grow.
    const size_t before = footprint(peeking);
    // The deadline runs from the oldest packet still held.
    if (peeking.held.empty()) peeking.heldSince = now;
    peeking.held.push_back(id);
    place(peeking, packet.sequence, packet.payload);
    const size_t after = footprint(peeking);
    peekedBytes_ = peekedBytes_ - before + after;
    auto& owner = owners_[peeking.owner];
    owner.bytes = owner.bytes - before + after;

    const auto first = peeking.received.empty() ? std::pair<size_t, size_t>{} : peeking.received.front();
    // Only bytes contiguous from offset 0 are judged. With first range [0,300) that is 300 bytes;
    // with a gap before [50,…) it is none, and complete says no.
    const auto bytes = std::span<const std::uint8_t>(peeking.bytes).first(first.first == 0 ? first.second : 0);
    // Still incomplete: the packet stays held and no verdict is given now.
    if (!complete(bytes, peeking.peekLimit)) return {};

    const Action action = actionFor(provider.handleOutboundData(peeking.flow, 0, bytes));
    std::vector<Verdict> out;
    out.reserve(peeking.held.size());
    for (const auto held : peeking.held)
        out.push_back({held, action});
    std::optional<std::uint32_t> judgedFrom;
    // Without a seen opening, the judged stream may not have begun at start.
    if (!peeking.startKnown && action == Action::allow) judgedFrom = peeking.start;
    // forget destroys peeking, so the held ids were copied into out first.
    forget(peeking_.find(key));
    remember(key, action, now, judgedFrom);
    return out;
}

// Offsets are taken from start as signed 32-bit differences, so they stay right across sequence
// wraparound.
void QueuedFlows::place(Peeking& peeking, std::uint32_t sequence, std::span<const std::uint8_t> payload) {
    const size_t limit = peeking.peekLimit;
    auto offset = static_cast<std::int32_t>(sequence - peeking.start);
    if (offset < 0 && !peeking.startKnown) {
        // Bytes from before the earliest seen: without the opening, the stream may begin here.
        const auto shift = static_cast<size_t>(-static_cast<std::int64_t>(offset));
        peeking.start = sequence;
        offset = 0;
        Ranges moved;
        for (const auto& [from, to] : peeking.received) {
            if (from + shift < limit) moved.emplace_back(from + shift, std::min(to + shift, limit));
        }
        peeking.received = std::move(moved);
        if (shift >= limit) {
            peeking.bytes.clear();
        } else {
            // Example: start 1000 with [0,100) in, then a segment at 900. The shift is 100, the
            // range becomes [100,200), and 100 zero bytes are put in front, all trimmed to limit.
            peeking.bytes.insert(peeking.bytes.begin(), shift, 0);
            peeking.bytes.resize(std::min(peeking.bytes.size(), limit));
        }
    }
    // What lies before the start was the opening's; only the first `limit` bytes count.
    const size_t skip = offset < 0 ? static_cast<size_t>(-static_cast<std::int64_t>(offset)) : 0;
    const size_t from = offset < 0 ? 0 : static_cast<size_t>(offset);
    // Nothing new lies inside the window.
    if (skip >= payload.size() || from >= limit) return;
    const auto kept = payload.subspan(skip).first(std::min(payload.size() - skip, limit - from));
    const size_t to = from + kept.size();
    if (peeking.bytes.size() < to) peeking.bytes.resize(to);
    auto& ranges = peeking.received;
    // Finds the first range ending at or after from, so a range ending exactly at from is also
    // joined.
    auto first = std::lower_bound(ranges.begin(), ranges.end(), from,
                                  [](const auto& range, size_t at) { return range.second < at; });
    // Only the gaps are filled: bytes already in stay, as the receiving end keeps the first copy
    // it got, so an overlapping segment cannot show the filter other bytes than the server reads.
    const auto fill = [&](size_t gapFrom, size_t gapTo) {
        if (gapFrom >= gapTo) return;
        std::copy(kept.begin() + static_cast<std::ptrdiff_t>(gapFrom - from),
                  kept.begin() + static_cast<std::ptrdiff_t>(gapTo - from),
                  peeking.bytes.begin() + static_cast<std::ptrdiff_t>(gapFrom));
    };
    size_t at = from;
    // Example: ranges [0,10) and [20,30), new data [5,25). Only [10,20) is copied, and the three
    // join into [0,30).
    for (auto range = first; range != ranges.end() && range->first < to; ++range) {
        fill(at, std::min(range->first, to));
        at = std::max(at, range->second);
    }
    fill(at, to);
    // The new range joins every range it touches.
    auto last = first;
    size_t joinedFrom = from;
    size_t joinedTo = to;
    // `<=` also joins a range that starts exactly at to.
    for (; last != ranges.end() && last->first <= to; ++last) {
        joinedFrom = std::min(joinedFrom, last->first);
        joinedTo = std::max(joinedTo, last->second);
    }
    first = ranges.erase(first, last);
    ranges.insert(first, {joinedFrom, joinedTo});
}

void QueuedFlows::release(std::unordered_map<Key, Peeking, KeyHash>::iterator entry, std::vector<Verdict>& out) {
    for (const auto held : entry->second.held)
        out.push_back({held, Action::pass});
    forget(entry);
}

// The flow's owner must be in owners_: newFlow adds it and only dropIfIdle removes it.
void QueuedFlows::forget(std::unordered_map<Key, Peeking, KeyHash>::iterator entry) {
    const size_t size = footprint(entry->second);
    peekedBytes_ -= size;
    const auto owner = owners_.find(entry->second.owner);
    owner->second.bytes -= size;
    owner->second.ages.erase(entry->second.age);
    peeking_.erase(entry);
    // peeking_ and owners_ are separate maps, so erasing the flow leaves owner valid.
    dropIfIdle(owner);
}

void QueuedFlows::dropIfIdle(std::unordered_map<std::uint32_t, Owner>::iterator owner) {
    if (owner->second.ages.empty() && owner->second.refused.empty()) owners_.erase(owner);
}

void QueuedFlows::passOver(std::unordered_map<Key, Peeking, KeyHash>::iterator entry, Clock::time_point now,
                           std::vector<Verdict>& out) {
    // A flow with no bytes in, or with refusals not asked for, simply passes.
    if (entry->second.received.empty() || !options_.refusesPassedOver || !options_.refusesPassedOver()) {
        release(entry, out);
        return;
    }
    for (const auto held : entry->second.held)
        out.push_back({held, Action::drop});
    const Key key = entry->first;
    const std::uint32_t uid = entry->second.owner;
    forget(entry);
    ++passedOver_.refused;
    refused_.insert_or_assign(key, now);
    // This may recreate the owner that forget just dropped; its refused entries keep it alive.
    auto& refused = owners_[uid].refused;
    refused.emplace_back(key, now);
    if (refused.size() > kMaxRefusedPerOwner) {
        const auto& [oldest, at] = refused.front();
        // The time check keeps a newer refusal of the same key from being erased through an older
        // queue entry.
        if (const auto found = refused_.find(oldest); found != refused_.end() && found->second == at) {
            refused_.erase(found);
        }
        refused.pop_front();
    }
}

// Passes over one flow per round until within bounds. The packet's owner is checked first against
// its own bounds; only when it is within them is the table total checked, and then the owner with
// the most flows (if the count is over) or the most bytes gives way.
void QueuedFlows::keepWithinBounds(std::uint32_t uid, Clock::time_point now, std::vector<Verdict>& out) {
    while (true) {
        auto over = owners_.find(uid);
        if (over == owners_.end() ||
            (over->second.ages.size() <= kMaxPeekingPerOwner && over->second.bytes <= kMaxPeekedBytesPerOwner)) {
            if (peeking_.size() <= kMaxPeeking && peekedBytes_ <= kMaxPeekedBytes) return;
            // Over the bound in all: the owner holding the most gives way.
            const bool byCount = peeking_.size() > kMaxPeeking;
            over = std::max_element(owners_.begin(), owners_.end(), [byCount](const auto& a, const auto& b) {
                return byCount ? a.second.ages.size() < b.second.ages.size() : a.second.bytes < b.second.bytes;
            });
        }
        // Stops if the chosen owner has no waiting flows, for example when it keeps only refusals.
        if (over == owners_.end() || over->second.ages.empty()) return;
        passOver(peeking_.find(over->second.ages.front()), now, out);
        // Every flow passed over is counted here, refused or not.
        ++passedOver_.unjudged;
    }
}

// Capacities, not sizes, so the count follows the memory actually allocated.
size_t QueuedFlows::footprint(const Peeking& peeking) {
    return sizeof(Peeking) + peeking.bytes.capacity() + peeking.received.capacity() * sizeof(Ranges::value_type) +
           peeking.held.capacity() * sizeof(PacketId);
}

void QueuedFlows::remember(const Key& key, Action action, Clock::time_point now,
                           std::optional<std::uint32_t> judgedFrom) {
    decided_.insert_or_assign(key, Decided{action, now, judgedFrom});
    decisions_.emplace_back(key, now);
    // Past kMaxDecided the oldest decision goes. It is erased only if its time still matches, so a
    // key decided again keeps its newer verdict.
    if (decisions_.size() > kMaxDecided) {
        const auto& [oldest, at] = decisions_.front();
        if (const auto found = decided_.find(oldest); found != decided_.end() && found->second.at == at) {
            decided_.erase(found);
        }
        decisions_.pop_front();
    }
}

std::vector<QueuedFlows::Verdict> QueuedFlows::expire(Clock::time_point now) {
    std::vector<Verdict> out;
    for (auto& [key, peeking] : peeking_) {
        // Overdue packets pass, but the flow keeps its bytes and still waits for a verdict. clear
        // keeps capacity, so footprints and totals stay as counted.
        if (peeking.held.empty() || now - peeking.heldSince < kHoldDeadline) continue;
        for (const auto held : peeking.held)
            out.push_back({held, Action::pass});
        peeking.held.clear();
    }
    if (now - lastSweep_ >= kSweepInterval) {
        lastSweep_ = now;
        for (auto entry = peeking_.begin(); entry != peeking_.end();) {
            const auto& peeking = entry->second;
            // A flow with no bytes in gets kOpeningLifetime; one partly in gets kPeekLifetime,
            // both counted from since.
            const auto lifetime = peeking.received.empty() ? Clock::duration(kOpeningLifetime) : kPeekLifetime;
            // The next iterator is taken first because passOver erases entry; erasing from an
            // unordered_map invalidates only the erased element's iterator.
            auto next = std::next(entry);
            if (now - peeking.since > lifetime) passOver(entry, now, out);
            entry = next;
        }
        // decisions_ is in time order, so expired entries are all at its front.
        while (!decisions_.empty() && now - decisions_.front().second > kDecidedLifetime) {
            const auto& [key, at] = decisions_.front();
            if (const auto found = decided_.find(key); found != decided_.end() && found->second.at == at) {
                decided_.erase(found);
            }
            decisions_.pop_front();
        }
    }
    return out;
}

// Uses the same key as the table, so every packet of one direction of a flow gets the same hash.
size_t QueuedFlows::flowHash(const QueuedPacket& packet) {
    return KeyHash{}(keyOf(packet));
}

// Walks every peeking flow, so its cost grows with their number.
size_t QueuedFlows::heldPackets() const {
    size_t count = 0;
    for (const auto& [key, peeking] : peeking_)
        count += peeking.held.size();
    return count;
}

}  // namespace tervix::platform
