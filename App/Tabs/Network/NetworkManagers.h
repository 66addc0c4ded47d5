#pragma once

#include <functional>
#include <memory>
#include <string>

#include "App/Provisioning/ConfigurationState.h"
#include "App/Provisioning/ExtensionManager.h"

namespace tervix::app {

// What the Network tab reads and drives of a system-extension manager.
class ExtensionControl {
public:
    virtual ~ExtensionControl() = default;
    [[nodiscard]] virtual ExtensionManager::State state() const = 0;
    virtual void refreshState() = 0;
    // Always without a completion: the tab waits for nothing.
    virtual void activate() = 0;
    // `changed` hears that the state changes; it may be told on any thread.
    virtual void onChange(std::function<void()> changed) = 0;
};

// What the Network tab reads and drives of the content-filter or the proxy configuration.
class ConfigurationControl {
public:
    virtual ~ConfigurationControl() = default;
    [[nodiscard]] virtual ConfigurationState state() const = 0;
    virtual void enable() = 0;
    virtual void onChange(std::function<void()> changed) = 0;
};

// Makes the tab's four managers and answers whether device management runs this Mac: the
// system's own, or a test's stand-ins.
struct NetworkManagerFactory {
    std::function<std::unique_ptr<ExtensionControl>(const std::string& bundleID)> extension;
    std::function<std::unique_ptr<ConfigurationControl>()> filter;
    std::function<std::unique_ptr<ConfigurationControl>()> proxy;
    std::function<bool()> isManaged;

    // ExtensionManager, FilterManager, ProxyManager and ManagedConfigBridge::isManaged.
    [[nodiscard]] static NetworkManagerFactory system();
};

}  // namespace tervix::app
