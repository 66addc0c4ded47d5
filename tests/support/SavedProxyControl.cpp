/*
 * Drives the extension through its saved transparent-proxy configuration; a status counts as
 * reached only when the stored status matches and the status file also exists, polled for up to 10
 * s.
 */
#include "tests/support/SavedProxyControl.h"

#include <chrono>
#include <filesystem>

#include "tests/support/WaitFor.h"

namespace tervix::testing {

bool SavedProxyControl::request(platform::TransparentProxyConfiguration::Request request) const {
    return store_.saveTransparentProxy({"dev.tervix.setup.proxymonitor", "Tervix", true, request});
}

bool SavedProxyControl::reaches(platform::NEVPNStatus status) const {
    return waitFor([&] { return store_.loadStatus() == status && std::filesystem::exists(store_.statusPath()); },
                   std::chrono::seconds(10));
}

}  // namespace tervix::testing
