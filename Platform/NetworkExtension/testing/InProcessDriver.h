#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/NetworkExtension/NEAppProxyTCPFlow.h"
#include "Platform/NetworkExtension/NEAppProxyUDPFlow.h"
#include "Platform/NetworkExtension/NEProvider.h"
#include "Platform/NetworkExtension/ProviderDriver.h"

namespace tervix::platform {

// Drives a provider inside the process, without privileges: flows are made by hand or from
// connections to a loopback listener, settings are recorded instead of applied.
class InProcessDriver final : public ProviderDriver, public std::enable_shared_from_this<InProcessDriver> {
public:
    struct ClientFlow {
        std::shared_ptr<NEAppProxyTCPFlow> flow;
        UniqueFd client;  // the application's end of the connection
    };

    [[nodiscard]] static std::shared_ptr<InProcessDriver> make();
    ~InProcessDriver() override;

    // A TCP flow over a socket pair; the caller plays the application on `client`.
    [[nodiscard]] static ClientFlow makeTCPFlow(NWEndpoint remoteEndpoint,
                                                std::optional<std::vector<std::uint8_t>> auditToken,
                                                std::optional<NetworkError> openResult = std::nullopt);
    [[nodiscard]] static ClientFlow makeTCPFlow(NWEndpoint remoteEndpoint, NEFlowMetaData metaData,
                                                std::optional<NetworkError> openResult = std::nullopt);

    // Attaches the provider to this driver.
    void attach(const std::shared_ptr<NETransparentProxyProvider>& provider);
    // Offers a flow as the system would; returns the provider's answer.
    bool offer(const std::shared_ptr<NEAppProxyFlow>& flow);

    // Listens on a loopback port; each accepted connection becomes a flow with the fixed
    // remote endpoint and token. Returns the port.
    [[nodiscard]] std::optional<std::uint16_t> listenPortMapped(NWEndpoint remoteEndpoint,
                                                                std::optional<std::vector<std::uint8_t>> auditToken);

    // The next settings application fails with `error` (until cleared with none).
    void failSettings(std::optional<NetworkError> error);
    [[nodiscard]] std::vector<NETransparentProxyNetworkSettings> appliedSettings() const;
    [[nodiscard]] size_t declinedFlows() const;

    void applySettings(const NETransparentProxyNetworkSettings& settings, SettingsCompletion completion) override;
    // Starts the provider; flows from the port-mapped listener reach it once it has started.
    void serve(std::shared_ptr<NETransparentProxyProvider> provider) override;
    // Once a served provider has started, its port-mapped port is written to `path`.
    void announcePortTo(std::string path, std::uint16_t port);

private:
    InProcessDriver() = default;
    void acceptLoop(UniqueFd listener, NWEndpoint remoteEndpoint, std::optional<std::vector<std::uint8_t>> token);
    [[nodiscard]] std::shared_ptr<NETransparentProxyProvider> provider() const;

    mutable std::mutex mutex_;
    std::weak_ptr<NETransparentProxyProvider> provider_;
    std::optional<NetworkError> settingsError_;
    std::vector<NETransparentProxyNetworkSettings> applied_;
    size_t declined_ = 0;
    std::string portFile_;
    std::uint16_t announcedPort_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> listeners_;
};

// Registers the in-process driver under the name "inprocess-portmap" for a process started
// by a test: TERVIX_NE_PORTMAP_REMOTE ("host:port") is the fixed remote endpoint, and the
// listening port is written to the file TERVIX_NE_PORTMAP_PORT_FILE once the proxy runs.
void registerPortMappedTestDriver();

}  // namespace tervix::platform
