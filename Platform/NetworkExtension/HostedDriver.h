#pragma once

#include <memory>
#include <optional>

#include "Platform/Network/NetworkError.h"
#include "Platform/NetworkExtension/ProviderDriver.h"

namespace tervix::platform {

class NETransparentProxyProvider;

// A traffic driver whose provider is started and stopped by the extension host from the saved
// configuration, rather than started at once.
class HostedDriver : public ProviderDriver {
public:
    // Before anything else: rules left by an earlier run are removed and the listeners made
    // ready. An error here means no flow can be taken.
    [[nodiscard]] virtual std::optional<NetworkError> prepare() = 0;
    // After a start completion without error: flows go to `provider` from now on.
    virtual void startDelivering(std::shared_ptr<NETransparentProxyProvider> provider) = 0;
    // On stop or after a failed start: the rules are removed and connections not yet handed
    // over pass on unchanged.
    virtual void stopDelivering() = 0;
};

}  // namespace tervix::platform
