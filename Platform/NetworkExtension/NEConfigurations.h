#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NetworkExtension/SavedConfigurationStore.h"

namespace tervix::platform {

// A failure of the configuration preferences, as the managers report it.
struct NEConfigurationError {
    std::string localizedDescription;
};

struct NETunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    bool operator==(const NETunnelProviderProtocol&) const = default;
};

// One of the application's transparent-proxy configurations. `identifier` is empty until the
// configuration was first saved; on-demand rules are kept as their JSON text.
struct NETransparentProxyConfiguration {
    std::string identifier;
    std::optional<NETunnelProviderProtocol> protocolConfiguration;
    std::string localizedDescription;
    bool isEnabled = false;
    bool isOnDemandEnabled = false;
    std::vector<std::string> onDemandRules;
    bool operator==(const NETransparentProxyConfiguration&) const = default;
};

struct NEFilterProviderConfiguration {
    bool filterSockets = false;
    bool filterPackets = false;
    bool operator==(const NEFilterProviderConfiguration&) const = default;
};

// The application's one content-filter configuration.
struct NEFilterConfiguration {
    std::optional<NEFilterProviderConfiguration> providerConfiguration;
    std::string localizedDescription;
    bool isEnabled = false;
    bool operator==(const NEFilterConfiguration&) const = default;
};

// The application's side of the network-extension preferences: its transparent-proxy
// configurations (in creation order), their connection, and its content-filter configuration.
// Completions run on the calling thread before the call returns; status changes run on the
// main queue.
class NEConfigurations {
public:
    using Error = std::optional<NEConfigurationError>;
    using ObserverToken = std::uint64_t;

    virtual ~NEConfigurations() = default;

    // The process's preferences (or the ones a test put in their place).
    [[nodiscard]] static std::shared_ptr<NEConfigurations> shared();
    static void setSharedForTesting(std::shared_ptr<NEConfigurations> configurations);

    virtual void loadAllTransparentProxies(
        const std::function<void(std::vector<NETransparentProxyConfiguration>, Error)>& completion) = 0;
    // Reads `configuration` again; an error once it was removed.
    virtual void loadTransparentProxy(NETransparentProxyConfiguration& configuration,
                                      const std::function<void(Error)>& completion) = 0;
    // Adds an unsaved configuration at the end of the list, or replaces the saved one.
    virtual void saveTransparentProxy(NETransparentProxyConfiguration& configuration,
                                      const std::function<void(Error)>& completion) = 0;

    // The connection of a saved configuration: the platform's status code (normally 0 to 5).
    [[nodiscard]] virtual std::int64_t status(const NETransparentProxyConfiguration& configuration) = 0;
    // An error for a configuration that is unsaved or disabled.
    [[nodiscard]] virtual Error startVPNTunnel(const NETransparentProxyConfiguration& configuration) = 0;
    virtual void stopVPNTunnel(const NETransparentProxyConfiguration& configuration) = 0;
    // `changed` hears each new status of that configuration's connection on the main queue.
    virtual ObserverToken addStatusObserver(const NETransparentProxyConfiguration& configuration,
                                            std::function<void(std::int64_t status)> changed) = 0;
    virtual void removeStatusObserver(ObserverToken token) = 0;

    virtual void loadContentFilter(const std::function<void(NEFilterConfiguration, Error)>& completion) = 0;
    virtual void saveContentFilter(const NEFilterConfiguration& configuration,
                                   const std::function<void(Error)>& completion) = 0;
};

// The preferences kept in the folder of a saved-configuration store, which the extension host
// follows: the list in "transparent-proxy.json" (the host runs its first entry), the shared
// connection status beside it.
[[nodiscard]] std::shared_ptr<NEConfigurations> makeSavedConfigurations(
    std::string directory = SavedConfigurationStore::defaultDirectory());

}  // namespace tervix::platform
