#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/HostedDriver.h"
#include "Platform/NetworkExtension/NEProvider.h"
#include "Platform/NetworkExtension/NEProviderStopReason.h"
#include "Platform/NetworkExtension/SavedConfigurationStore.h"

namespace tervix::platform {

// Stands in for the system around the extension process: it follows the saved transparent-proxy
// configuration, starts and stops the provider accordingly, lets the driver hand flows over only
// after a start completed without error, and publishes the connection status. All its work
// runs on one serial queue.
class ExtensionHost final : public std::enable_shared_from_this<ExtensionHost> {
public:
    static constexpr std::string_view kProviderBundleIdentifier = "dev.tervix.setup.proxymonitor";

    [[nodiscard]] static std::shared_ptr<ExtensionHost> make(std::shared_ptr<NETransparentProxyProvider> provider,
                                                             std::shared_ptr<HostedDriver> driver,
                                                             SavedConfigurationStore store);

    // Prepares the driver, then follows the configuration and its changes.
    void run();
    // Stops the proxy for good; `stopped` runs once it is down.
    void terminate(std::function<void()> stopped);
    // Reads the configuration again (the store's watch calls this).
    void configurationChanged();

    [[nodiscard]] NEVPNStatus status() const;

private:
    ExtensionHost(std::shared_ptr<NETransparentProxyProvider> provider, std::shared_ptr<HostedDriver> driver,
                  SavedConfigurationStore store);
    // All below run on queue_.
    void onConfigurationChange();
    void reconcile();
    void start();
    void stop(NEProviderStopReason reason);
    void setStatus(NEVPNStatus status);

    const Logger log_{"dev.tervix.setup.proxymonitor", "extension"};
    const std::shared_ptr<NETransparentProxyProvider> provider_;
    const std::shared_ptr<HostedDriver> driver_;
    const SavedConfigurationStore store_;
    const std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("dev.tervix.ne.host");
    std::unique_ptr<SavedConfigurationStore::Watch> watch_;
    std::atomic<NEVPNStatus> status_{NEVPNStatus::invalid};
    bool terminating_ = false;
    bool startFailed_ = false;
    std::vector<std::function<void()>> stoppedHandlers_;
};

// Work to finish before the process exits on SIGTERM (flushing logs).
void setBeforeExitHook(std::function<void()> hook);
// SIGTERM and SIGINT stop the proxy through `host`, run the exit hook and end the process.
void exitOnTermination(std::shared_ptr<ExtensionHost> host);
// The same for any host: `terminate` stops it and calls its argument once it is down.
void exitOnTermination(std::function<void(std::function<void()> stopped)> terminate);

}  // namespace tervix::platform
