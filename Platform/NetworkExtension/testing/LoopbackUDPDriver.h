#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/NetworkExtension/NEAppProxyUDPFlow.h"
#include "Platform/NetworkExtension/NWHostEndpoint.h"

namespace tervix::platform {

// Stands in for the system's UDP diversion inside one process: datagrams that clients send to
// a loopback port become UDP flows (one per client address), each datagram marked as sent to
// a fixed destination; what the provider writes back goes to the client from the same port.
class LoopbackUDPDriver {
public:
    // Offers a new flow as the system would; true when the provider takes it.
    using Offer = std::function<bool(std::shared_ptr<NEAppProxyFlow> flow)>;

    static constexpr size_t kMaxFlows = 1024;

    // Listens on 127.0.0.1 at `port` (0: any free port); null when the port cannot be had.
    [[nodiscard]] static std::unique_ptr<LoopbackUDPDriver> start(NWEndpoint destination, Offer offer,
                                                                  std::uint16_t port = 0);
    ~LoopbackUDPDriver();
    LoopbackUDPDriver(const LoopbackUDPDriver&) = delete;
    LoopbackUDPDriver& operator=(const LoopbackUDPDriver&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    LoopbackUDPDriver(std::shared_ptr<UniqueFd> socket, std::uint16_t port, NWEndpoint destination, Offer offer);
    void receiveLoop();
    [[nodiscard]] std::shared_ptr<NEAppProxyUDPFlow> flowFor(const std::string& client);

    const std::shared_ptr<UniqueFd> socket_;  // shared with the flows' write handlers
    const std::uint16_t port_;
    const NWEndpoint destination_;
    const Offer offer_;
    std::map<std::string, std::shared_ptr<NEAppProxyUDPFlow>> flows_;  // by client address bytes
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tervix::platform
