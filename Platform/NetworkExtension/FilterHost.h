#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/Network/NetworkError.h"
#include "Platform/NetworkExtension/NEFilterDataProvider.h"
#include "Platform/NetworkExtension/SavedConfigurationStore.h"

namespace tervix::platform {

// A filter driver whose provider is started and stopped by the filter host.
class HostedFilterDriver : public FilterDriver {
public:
    // Before anything else: rules left by an earlier run are removed and the queue made
    // ready. An error here means no flow can be filtered (and none is held).
    [[nodiscard]] virtual std::optional<NetworkError> prepare() = 0;
    // After a start completion without error: flows go to `provider` from now on.
    virtual void startDelivering(std::shared_ptr<NEFilterDataProvider> provider) = 0;
    // On stop or after a failed start: the rules are removed and flows pass unasked.
    virtual void stopDelivering() = 0;
};

// Stands in for the system around the content-filter extension: it follows the saved
// content-filter configuration, starts the filter while it is enabled with socket filtering on
// and stops it otherwise. All its work runs on one serial queue.
class FilterHost final : public std::enable_shared_from_this<FilterHost> {
public:
    static constexpr std::string_view kProviderBundleIdentifier = "dev.tervix.setup.flowmonitor";

    [[nodiscard]] static std::shared_ptr<FilterHost> make(std::shared_ptr<NEFilterDataProvider> provider,
                                                          std::shared_ptr<HostedFilterDriver> driver,
                                                          SavedConfigurationStore store);

    // Prepares the driver, then follows the configuration and its changes.
    void run();
    // Stops the filter for good; `stopped` runs once it is down.
    void terminate(std::function<void()> stopped);
    [[nodiscard]] bool running() const;

private:
    enum class State { stopped, starting, running, stopping };

    FilterHost(std::shared_ptr<NEFilterDataProvider> provider, std::shared_ptr<HostedFilterDriver> driver,
               SavedConfigurationStore store);
    // All below run on queue_.
    void reconcile();
    void start();
    void stop(long reason);

    const Logger log_{"dev.tervix.setup.flowmonitor", "extension"};
    const std::shared_ptr<NEFilterDataProvider> provider_;
    const std::shared_ptr<HostedFilterDriver> driver_;
    const SavedConfigurationStore store_;
    const std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("dev.tervix.ne.filter-host");
    std::unique_ptr<SavedConfigurationStore::Watch> watch_;
    std::atomic<State> state_{State::stopped};
    bool terminating_ = false;
    bool startFailed_ = false;
    std::vector<std::function<void()>> stoppedHandlers_;
};

}  // namespace tervix::platform
