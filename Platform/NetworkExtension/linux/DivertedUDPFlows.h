#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/NEAppProxyUDPFlow.h"
#include "Platform/NetworkExtension/linux/DeclinedUDPRelay.h"
#include "Platform/NetworkExtension/linux/OriginalDestination.h"

namespace tervix::platform {

// The UDP flows made from diverted datagrams: one per client address, offered to the provider
// when its first datagram arrives; each datagram keeps the destination it was sent to, and
// what the provider writes back goes to the client as sent by the endpoint it names. A flow
// that is declined, or that arrives while no provider takes flows, is relayed unchanged.
// Used from one thread (the driver's).
class DivertedUDPFlows {
public:
    using Clock = std::chrono::steady_clock;
    // The provider's decision on a new flow; empty while no provider takes flows.
    using Offer = std::function<bool(std::shared_ptr<NEAppProxyFlow> flow)>;

    // A client quiet for this long has finished: its flow's input ends, which lets the
    // provider's handler go.
    static constexpr std::chrono::seconds kIdleTimeout{30};
    static constexpr size_t kMaxFlows = 1024;

    void receive(std::span<const std::uint8_t> datagram, const SocketAddress& client, const SocketAddress& original,
                 const Offer& offer, Clock::time_point now);
    // Ends the input of flows idle since before `now` - kIdleTimeout.
    void expireIdle(Clock::time_point now);
    // Ends every flow's input (the provider stopped).
    void endAll();
    [[nodiscard]] bool empty() const { return flows_.empty(); }

private:
    struct Entry {
        std::shared_ptr<NEAppProxyUDPFlow> flow;  // none: declined, relayed unchanged
        Clock::time_point lastActive;
    };
    Entry& entryFor(const SocketAddress& client, const SocketAddress& original, const Offer& offer,
                    Clock::time_point now);
    void end(std::map<std::string, Entry>::iterator entry);

    const Logger log_{"dev.tervix.setup.proxymonitor", "driver"};
    std::map<std::string, Entry> flows_;  // by client address bytes
    DeclinedUDPRelay relay_;
};

}  // namespace tervix::platform
