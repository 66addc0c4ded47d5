#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Log/Log.h"
#include "Platform/Network/NWUDPConnection.h"
#include "Platform/NetworkExtension/HostedDriver.h"
#include "Platform/NetworkExtension/NEProvider.h"
#include "Platform/NetworkExtension/SavedConfigurationStore.h"
#include "Platform/NetworkExtension/linux/DivertedUDPFlows.h"
#include "Platform/NetworkExtension/linux/NftRuleset.h"

namespace tervix::platform {

// The real traffic driver on Linux. The provider's tunnel settings become one nftables table
// that redirects matching outbound TCP connections to a listener on loopback; each redirected
// connection becomes a flow with its original destination and, when the provider asks, the
// audit token of the process that opened it. Matching UDP datagrams (and, while the rules name hosts, every DNS query)
// are diverted with their destination kept to a transparent UDP listener and become UDP flows.
// Flows the provider declines are relayed unchanged over marked sockets.
//
// Failing open: rules exist only while the listener is ready and a provider is started; they
// are removed at host start, on stop, before new settings, after a failed application, and by a
// guardian process when this process dies, however it dies.
class LinuxRedirectDriver final : public HostedDriver, public std::enable_shared_from_this<LinuxRedirectDriver> {
public:
    struct Options {
        nftRuleset::Resolver resolver = nftRuleset::resolveHost;
        // A separate process that removes the rules once this one is gone (off in unit tests).
        bool guardRules = true;
        // What that process runs: a program and its arguments that end in cleanUpAfterExit, so
        // an instance that runs by then keeps its rules. No guardian without one.
        std::vector<std::string> cleanupCommand;
        // Where the host keeps the saved configuration and status.
        std::string configurationDirectory = SavedConfigurationStore::defaultDirectory();
    };

    [[nodiscard]] static std::shared_ptr<LinuxRedirectDriver> make(Options options);
    ~LinuxRedirectDriver() override;

    [[nodiscard]] std::optional<NetworkError> prepare() override;
    void applySettings(const NETransparentProxyNetworkSettings& settings, SettingsCompletion completion) override;
    void startDelivering(std::shared_ptr<NETransparentProxyProvider> provider) override;
    void stopDelivering() override;
    // Runs the extension host around `provider` for the life of the process.
    void serve(std::shared_ptr<NETransparentProxyProvider> provider) override;

    [[nodiscard]] nftRuleset::ListenerPorts listenerPorts() const;

    // The cleanup entry point for the guardian and the service supervisor once an extension has
    // ended: removes the redirection rules, unless another extension runs in this network
    // namespace by then (its rules stay). False when rules could not be removed.
    static bool cleanUpAfterExit();

    // Removes the redirection rules, whoever installed them: only for the extension that holds
    // this namespace's claim.
    static bool removeRules();

private:
    explicit LinuxRedirectDriver(Options options);
    [[nodiscard]] std::optional<NetworkError> openListeners();
    void startGuardian();
    void acceptLoop();
    void acceptAll(int listener);
    void receiveAll(int listener, const std::shared_ptr<NETransparentProxyProvider>& provider);
    // The listener ports the rules may use for `plan`, with the routing UDP needs in place.
    [[nodiscard]] nftRuleset::ListenerPorts prepareRouting(const nftRuleset::RedirectPlan& plan) const;
    void wake() const;
    void handleConnection(UniqueFd connection, std::shared_ptr<NETransparentProxyProvider> provider) const;

    const Options options_;
    const Logger log_{"dev.tervix.setup.proxymonitor", "driver"};
    UniqueFd listener4_;
    UniqueFd listener6_;
    UniqueFd udpListener4_;  // none without the rights a transparent socket needs
    UniqueFd udpListener6_;
    UniqueFd wake_;
    UniqueFd guardianPipe_;  // its closing, at our exit, tells the guardian to clean up
    nftRuleset::ListenerPorts ports_;
    std::thread acceptThread_;
    // Touched only on the accept thread.
    DivertedUDPFlows udpFlows_;
    Bytes udpBuffer_ = Bytes(NWUDPConnection::kMaxDatagram);
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::shared_ptr<NETransparentProxyProvider> provider_;  // set while delivering
    bool draining_ = false;
};

// Makes the Linux driver the one selected when TERVIX_NE_DRIVER is unset.
void registerLinuxRedirectDriver(LinuxRedirectDriver::Options options);

}  // namespace tervix::platform
