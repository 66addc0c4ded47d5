#pragma once

#include <string>

#include "Platform/NetworkExtension/SavedConfigurationStore.h"

namespace tervix::testing {

// Starts and stops a running extension the way the setup application does: through the saved
// transparent-proxy configuration in `directory`, watching the status the extension publishes.
class SavedProxyControl {
public:
    explicit SavedProxyControl(std::string directory) : store_(std::move(directory)) {}

    [[nodiscard]] bool request(platform::TransparentProxyConfiguration::Request request) const;
    // Waits (bounded, 10 s) for the published status.
    [[nodiscard]] bool reaches(platform::NEVPNStatus status) const;

private:
    platform::SavedConfigurationStore store_;
};

}  // namespace tervix::testing
