#include "tests/support/SavedProxyControl.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace tervix::testing {

bool SavedProxyControl::request(platform::TransparentProxyConfiguration::Request request) const {
    return store_.saveTransparentProxy({"dev.tervix.setup.proxymonitor", "Tervix", true, request});
}

bool SavedProxyControl::reaches(platform::NEVPNStatus status) const {
    for (int i = 0; i < 1000; ++i) {
        if (store_.loadStatus() == status && std::filesystem::exists(store_.statusPath())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace tervix::testing
