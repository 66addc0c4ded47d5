/*
 * Tracks diverted UDP traffic per client address in a map. A client's first datagram creates an
 * entry whose flow is offered to the provider; the flow is kept when it is taken and dropped
 * otherwise, so later datagrams from that client go straight to the relay. Replies the provider
 * writes go to the client from the address it names. An entry ends when it is idle too long, on
 * endAll, or when the map is full and the least recently active entry is evicted.
 */
#include "Platform/NetworkExtension/linux/DivertedUDPFlows.h"

#include <algorithm>

#include "Platform/NetworkExtension/linux/TransparentUDPSocket.h"

namespace tervix::platform {
namespace {

std::string keyOf(const SocketAddress& address) {
    // The key is the raw address bytes, port included, so two sockets on one host are separate
    // clients.
    return {reinterpret_cast<const char*>(&address.storage), address.length};
}

}  // namespace

void DivertedUDPFlows::receive(std::span<const std::uint8_t> datagram, const SocketAddress& client,
                               const SocketAddress& original, const Offer& offer, Clock::time_point now) {
    auto& entry = entryFor(client, original, offer, now);
    entry.lastActive = now;
    // A declined entry relays each datagram on its own.
    if (!entry.flow) return relay_.forward(datagram, original, client);
    entry.flow->deliver({Bytes(datagram.begin(), datagram.end()),
                         NWHostEndpoint{original.addressText(), std::to_string(original.port())}});
}

DivertedUDPFlows::Entry& DivertedUDPFlows::entryFor(const SocketAddress& client, const SocketAddress& original,
                                                    const Offer& offer, Clock::time_point now) {
    const auto key = keyOf(client);
    if (auto found = flows_.find(key); found != flows_.end()) return found->second;
    // Full map: a linear scan finds the entry with the oldest lastActive and ends it to make room.
    if (flows_.size() >= kMaxFlows) {
        end(std::min_element(flows_.begin(), flows_.end(),
                             [](const auto& a, const auto& b) { return a.second.lastActive < b.second.lastActive; }));
    }
    auto flow = NEAppProxyUDPFlow::make({});
    flow->onWritten([client](const NEAppProxyUDPFlow::Datagram& datagram) {
        const auto* host = datagram.endpoint.host();
        // A reply whose endpoint is not a host endpoint is dropped.
        if (!host) return;
        // Answers leave as sent by the endpoint the provider names, which must be an address.
        if (const auto from = transparentUDP::numericAddress(host->hostname, host->port))
            (void)transparentUDP::sendFrom(*from, client, datagram.data);
    });
    const bool taken = offer && offer(flow);
    log_.notice("udp flow %{public}s client=%{public}s endpoint=%{public}s port=%{public}ld",
                taken ? "accepted" : "declined", client.addressText(), original.addressText(),
                static_cast<long>(original.port()));
    // Dropping the flow leaves an entry that marks the client as declined until it expires.
    if (!taken) flow.reset();
    return flows_.emplace(key, Entry{std::move(flow), now}).first->second;
}

void DivertedUDPFlows::expireIdle(Clock::time_point now) {
    for (auto entry = flows_.begin(); entry != flows_.end();) {
        auto next = std::next(entry);
        // The next iterator is taken before end() erases this entry, so the loop never uses an
        // erased iterator.
        if (now - entry->second.lastActive >= kIdleTimeout) end(entry);
        entry = next;
    }
}

void DivertedUDPFlows::endAll() {
    while (!flows_.empty())
        end(flows_.begin());
}

void DivertedUDPFlows::end(std::map<std::string, Entry>::iterator entry) {
    // Only a taken flow has input to end; a declined entry is just erased.
    if (entry->second.flow) entry->second.flow->endInput();
    flows_.erase(entry);
}

}  // namespace tervix::platform
