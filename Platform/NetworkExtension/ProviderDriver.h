#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Network/NetworkError.h"
#include "Platform/NetworkExtension/NENetworkRule.h"

namespace tervix::platform {

class NETransparentProxyProvider;

// What stands in for the system around a transparent-proxy provider: it applies the
// provider's tunnel settings, starts it and hands it flows. The in-process driver serves tests;
// a traffic-redirecting driver serves a real host.
class ProviderDriver {
public:
    using SettingsCompletion = std::function<void(std::optional<NetworkError> error)>;

    virtual ~ProviderDriver() = default;
    virtual void applySettings(const NETransparentProxyNetworkSettings& settings, SettingsCompletion completion) = 0;
    // Starts `provider` and, once it has started, hands it the flows the settings claim.
    virtual void serve(std::shared_ptr<NETransparentProxyProvider> provider) = 0;
};

// Drivers chosen by name with TERVIX_NE_DRIVER; the default one serves when it is unset.
using DriverFactory = std::function<std::shared_ptr<ProviderDriver>()>;
void registerDriver(const std::string& name, DriverFactory factory);
void registerDefaultDriver(DriverFactory factory);
// The driver the environment selects, or none.
[[nodiscard]] std::shared_ptr<ProviderDriver> selectDriver();

}  // namespace tervix::platform
