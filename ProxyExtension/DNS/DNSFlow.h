#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/Scheduler.h"
#include "Platform/Log/Log.h"
#include "Platform/Network/NWUDPConnection.h"
#include "Platform/NetworkExtension/NEAppProxyUDPFlow.h"

namespace tervix {

// One claimed UDP flow of DNS queries: HTTPS and SVCB questions about hosts the host test
// accepts get an empty answer (NODATA); every other datagram is forwarded to the endpoint it
// was sent to and the reply written back as sent by that endpoint.
class DNSFlow : public std::enable_shared_from_this<DNSFlow> {
public:
    using HostTest = std::function<bool(const std::string& host)>;
    using ConnectionFactory =
        std::function<std::shared_ptr<platform::NWUDPConnection>(const std::string& host, std::uint16_t port)>;

    static constexpr std::uint16_t kDefaultPort = 53;
    static constexpr std::chrono::milliseconds kForwardTimeout{5000};
    // Forwards waiting for a reply, per flow; datagrams beyond it are dropped, so a flood of
    // queries cannot open sockets without bound.
    static constexpr size_t kMaxInFlight = 256;

    // What tests replace: time and the forwarding connections.
    struct Dependencies {
        platform::Scheduler* scheduler = nullptr;  // real time when unset
        ConnectionFactory connections;             // real connected UDP sockets when unset
    };

    [[nodiscard]] static std::shared_ptr<DNSFlow> make(std::shared_ptr<platform::NEAppProxyUDPFlow> flow,
                                                       HostTest isAIHost, platform::Logger log);
    [[nodiscard]] static std::shared_ptr<DNSFlow> make(std::shared_ptr<platform::NEAppProxyUDPFlow> flow,
                                                       HostTest isAIHost, platform::Logger log,
                                                       Dependencies dependencies);

    // Opens the flow without a local endpoint and reads datagrams. Pending reads and
    // forwards keep the handler alive; it never closes the flow itself.
    void start();

    // The endpoint's port text as a port; 53 when it is missing or not a number up to 65535.
    [[nodiscard]] static std::uint16_t parsePort(std::string_view text);

private:
    DNSFlow(std::shared_ptr<platform::NEAppProxyUDPFlow> flow, HostTest isAIHost, platform::Logger log,
            Dependencies dependencies);
    void pump();
    void onRead(std::optional<std::vector<platform::Bytes>> datagrams,
                std::optional<std::vector<platform::NWEndpoint>> endpoints,
                std::optional<platform::NetworkError> error);
    void handle(platform::Bytes datagram, const platform::NWEndpoint& endpoint);
    void forward(platform::Bytes datagram, const platform::NWEndpoint& endpoint);

    const std::shared_ptr<platform::NEAppProxyUDPFlow> flow_;
    const HostTest isAIHost_;
    const platform::Logger log_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const Dependencies dependencies_;
    std::atomic<size_t> inFlight_{0};
};

}  // namespace tervix
