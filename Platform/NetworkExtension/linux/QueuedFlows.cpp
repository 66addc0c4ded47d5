#include "Platform/NetworkExtension/linux/QueuedFlows.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace tervix::platform {
namespace {

constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kAck = 0x10;
constexpr std::chrono::seconds kSweepInterval{1};

std::uint16_t read16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

std::uint32_t read32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(read16(at)) << 16 | read16(at + 2);
}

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
        transport = static_cast<size_t>(ip[0] & 0x0f) * 4;
        const size_t total = read16(&ip[2]);
        // A fragment after the first carries no transport header.
        if ((read16(&ip[6]) & 0x1fff) != 0 || transport < 20 || total < transport || total > ip.size()) {
            return std::nullopt;
        }
        end = total;
        packet.protocol = ip[9];
        sourceAddress = &ip[12];
        destinationAddress = &ip[16];
    } else if (version == 6) {
        // Only a transport header right after the fixed header; anything else passes unasked.
        if (ip.size() < 40) return std::nullopt;
        end = std::min(ip.size(), 40 + static_cast<size_t>(read16(&ip[4])));
        transport = 40;
        packet.protocol = ip[6];
        sourceAddress = &ip[8];
        destinationAddress = &ip[24];
    } else {
        return std::nullopt;
    }
    size_t payload = 0;
    if (packet.protocol == IPPROTO_TCP) {
        if (end < transport + 20) return std::nullopt;
        payload = transport + static_cast<size_t>(ip[transport + 12] >> 4) * 4;
        // An opening segment's own number is taken by the opening: data it carries (a fast open)
        // starts at the next one.
        const bool syn = (ip[transport + 13] & kSyn) != 0;
        packet.sequence = read32(&ip[transport + 4]) + (syn ? 1 : 0);
        packet.opening = syn && (ip[transport + 13] & kAck) == 0;
    } else if (packet.protocol == IPPROTO_UDP) {
        if (end < transport + 8) return std::nullopt;
        payload = transport + 8;
    } else {
        return std::nullopt;
    }
    if (payload > end) return std::nullopt;
    packet.source = endpoint(version, sourceAddress, read16(&ip[transport]));
    packet.destination = endpoint(version, destinationAddress, read16(&ip[transport + 2]));
    packet.payload = ip.subspan(payload, end - payload);
    return packet;
}

size_t QueuedFlows::KeyHash::operator()(const Key& key) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
}

QueuedFlows::QueuedFlows(Options options) : options_(std::move(options)) {}

QueuedFlows::Key QueuedFlows::keyOf(const QueuedPacket& packet) {
    Key key;
    key.bytes[0] = static_cast<std::uint8_t>(packet.protocol);
    putEnd(&key.bytes[1], packet.source);
    putEnd(&key.bytes[19], packet.destination);
    return key;
}

std::vector<QueuedFlows::Verdict> QueuedFlows::onPacket(PacketId id, const QueuedPacket& packet,
                                                        NEFilterDataProvider* provider, Clock::time_point now) {
    if (!provider) {
        // Queued before the rules went, or before the start completed: nothing is judged, and
        // what was held goes too.
        std::vector<Verdict> out;
        for (const auto& [key, peeking] : peeking_) {
            for (const auto held : peeking.held)
                out.push_back({held, Action::pass});
        }
        out.push_back({id, Action::pass});
        peeking_.clear();
        decided_.clear();
        return out;
    }
    const Key key = keyOf(packet);
    if (packet.opening) {
        // A connection opening on a tuple seen before is a new flow.
        peeking_.erase(key);
        decided_.erase(key);
    }
    if (const auto found = decided_.find(key); found != decided_.end()) {
        if (now - found->second.at <= kDecidedLifetime) return {{id, found->second.action}};
        decided_.erase(found);
    }
    if (const auto found = peeking_.find(key); found != peeking_.end()) {
        if (packet.payload.empty()) return {{id, Action::pass}};
        return payload(id, packet, key, found->second, *provider, now);
    }
    return newFlow(id, packet, key, *provider, now);
}

std::vector<QueuedFlows::Verdict> QueuedFlows::newFlow(PacketId id, const QueuedPacket& packet, const Key& key,
                                                       NEFilterDataProvider& provider, Clock::time_point now) {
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
    auto flow = std::make_shared<NEFilterSocketFlow>(
        NWEndpoint(NWHostEndpoint{packet.destination.addressText(), std::to_string(packet.destination.port())}),
        packet.protocol, std::move(attributes));
    const auto verdict = provider.handleNewFlow(flow);
    Action action = Action::allow;
    switch (verdict.kind) {
        case NEFilterNewFlowVerdict::Kind::allow:
            break;
        case NEFilterNewFlowVerdict::Kind::drop:
            action = Action::drop;
            break;
        case NEFilterNewFlowVerdict::Kind::filterData:
            // Inbound bytes never reach the program; without an outbound peek nothing is left to ask.
            if (!verdict.filterOutbound || verdict.peekOutboundBytes == 0) break;
            auto& peeking = peeking_[key];
            peeking = Peeking{};
            peeking.flow = std::move(flow);
            peeking.since = now;
            peeking.peekLimit = std::min(verdict.peekOutboundBytes, kHoldLimit);
            if (packet.opening) {
                peeking.sequenceKnown = true;
                peeking.nextSequence = packet.sequence;
            }
            if (packet.payload.empty()) return {{id, Action::pass}};
            return payload(id, packet, key, peeking, provider, now);
    }
    remember(key, action, now);
    return {{id, action}};
}

std::vector<QueuedFlows::Verdict> QueuedFlows::payload(PacketId id, const QueuedPacket& packet, const Key& key,
                                                       Peeking& peeking, NEFilterDataProvider& provider,
                                                       Clock::time_point now) {
    const bool udp = packet.protocol == IPPROTO_UDP;
    if (!peeking.sequenceKnown) {
        peeking.sequenceKnown = true;
        peeking.nextSequence = packet.sequence;
    }
    if (peeking.held.empty()) peeking.heldSince = now;
    peeking.held.push_back(id);
    if (udp) {
        const auto taken = packet.payload.first(std::min(peeking.peekLimit, packet.payload.size()));
        peeking.bytes.assign(taken.begin(), taken.end());
    } else {
        append(peeking, packet.sequence, packet.payload);
    }
    // A datagram is judged alone: a QUIC Initial's name is read from the first one.
    const bool complete = udp || peeking.bytes.size() >= peeking.peekLimit ||
                          (!peeking.bytes.empty() && !(options_.wantsMore && options_.wantsMore(peeking.bytes)));
    if (!complete) return {};

    const auto verdict = provider.handleOutboundData(peeking.flow, 0, peeking.bytes);
    const Action action = verdict.kind == NEFilterDataVerdict::Kind::drop ? Action::drop : Action::allow;
    std::vector<Verdict> out;
    out.reserve(peeking.held.size());
    for (const auto held : peeking.held)
        out.push_back({held, action});
    peeking_.erase(key);
    remember(key, action, now);
    return out;
}

void QueuedFlows::append(Peeking& peeking, std::uint32_t sequence, std::span<const std::uint8_t> payload) {
    // Only the bytes that continue the stream count: a retransmission adds what it has beyond
    // them; a segment ahead of a gap waits for the gap, within the hold limit.
    const auto taken = static_cast<std::int32_t>(peeking.nextSequence - sequence);
    if (taken < 0) {
        size_t kept = 0;
        for (const auto& [at, bytes] : peeking.ahead)
            kept += bytes.size();
        if (kept + payload.size() <= kHoldLimit)
            peeking.ahead.emplace_back(sequence, std::vector(payload.begin(), payload.end()));
        return;
    }
    if (static_cast<size_t>(taken) >= payload.size()) return;
    const auto fresh = payload.subspan(static_cast<size_t>(taken));
    const size_t room = peeking.peekLimit - std::min(peeking.peekLimit, peeking.bytes.size());
    const auto kept = fresh.first(std::min(room, fresh.size()));
    peeking.bytes.insert(peeking.bytes.end(), kept.begin(), kept.end());
    peeking.nextSequence += static_cast<std::uint32_t>(fresh.size());
    // The gap may be filled now.
    for (auto waiting = peeking.ahead.begin(); waiting != peeking.ahead.end(); ++waiting) {
        if (static_cast<std::int32_t>(peeking.nextSequence - waiting->first) < 0) continue;
        auto next = std::move(*waiting);
        peeking.ahead.erase(waiting);
        return append(peeking, next.first, next.second);
    }
}

void QueuedFlows::remember(const Key& key, Action action, Clock::time_point now) {
    decided_.insert_or_assign(key, Decided{action, now});
}

std::vector<QueuedFlows::Verdict> QueuedFlows::expire(Clock::time_point now) {
    std::vector<Verdict> out;
    for (auto& [key, peeking] : peeking_) {
        if (peeking.held.empty() || now - peeking.heldSince < kHoldDeadline) continue;
        for (const auto held : peeking.held)
            out.push_back({held, Action::pass});
        peeking.held.clear();
    }
    if (now - lastSweep_ >= kSweepInterval) {
        lastSweep_ = now;
        std::erase_if(peeking_, [&](const auto& entry) { return now - entry.second.since > kPeekLifetime; });
        std::erase_if(decided_, [&](const auto& entry) { return now - entry.second.at > kDecidedLifetime; });
    }
    return out;
}

size_t QueuedFlows::flowHash(const QueuedPacket& packet) {
    return KeyHash{}(keyOf(packet));
}

size_t QueuedFlows::heldPackets() const {
    size_t count = 0;
    for (const auto& [key, peeking] : peeking_)
        count += peeking.held.size();
    return count;
}

}  // namespace tervix::platform
