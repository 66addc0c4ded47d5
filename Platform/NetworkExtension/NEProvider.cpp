#include "Platform/NetworkExtension/NEProvider.h"

#include <cerrno>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Env/Environment.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/ProviderDriver.h"

namespace tervix::platform {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<ProviderRole, ProviderFactory> roles;
    std::map<std::string, DriverFactory> drivers;
    DriverFactory defaultDriver;
    FilterProviderFactory filterProvider;
    FilterRoleHost filterHost;
};

Registry& registry() {
    static auto* shared = new Registry();
    return *shared;
}

}  // namespace

void NEProvider::attachDriver(std::shared_ptr<ProviderDriver> driver) {
    std::lock_guard lock(mutex_);
    driver_ = std::move(driver);
}

std::shared_ptr<ProviderDriver> NEProvider::driver() const {
    std::lock_guard lock(mutex_);
    return driver_;
}

void NETransparentProxyProvider::setTunnelNetworkSettings(const NETransparentProxyNetworkSettings& settings,
                                                          SettingsCompletion completion) {
    if (auto active = driver()) {
        active->applySettings(settings, std::move(completion));
        return;
    }
    DispatchQueue::global()->async([completion = std::move(completion)] {
        completion(NetworkError{ENODEV, "No traffic driver is attached to the provider"});
    });
}

void registerProviderRole(ProviderRole role, ProviderFactory factory) {
    std::lock_guard lock(registry().mutex);
    registry().roles[role] = std::move(factory);
}

std::shared_ptr<NEProvider> makeProvider(ProviderRole role) {
    ProviderFactory factory;
    {
        std::lock_guard lock(registry().mutex);
        auto found = registry().roles.find(role);
        if (found == registry().roles.end()) return nullptr;
        factory = found->second;
    }
    return factory();
}

void registerFilterDataRole(FilterProviderFactory factory, FilterRoleHost host) {
    std::lock_guard lock(registry().mutex);
    registry().filterProvider = std::move(factory);
    registry().filterHost = std::move(host);
}

void registerDriver(const std::string& name, DriverFactory factory) {
    std::lock_guard lock(registry().mutex);
    registry().drivers[name] = std::move(factory);
}

void registerDefaultDriver(DriverFactory factory) {
    std::lock_guard lock(registry().mutex);
    registry().defaultDriver = std::move(factory);
}

std::shared_ptr<ProviderDriver> selectDriver() {
    DriverFactory factory;
    {
        std::lock_guard lock(registry().mutex);
        const auto name = environment().get("TERVIX_NE_DRIVER");
        if (name && !name->empty()) {
            auto found = registry().drivers.find(*name);
            if (found != registry().drivers.end()) factory = found->second;
        } else {
            factory = registry().defaultDriver;
        }
    }
    return factory ? factory() : nullptr;
}

void NEProvider::startSystemExtensionMode() {
    FilterProviderFactory filterProvider;
    FilterRoleHost filterHost;
    {
        std::lock_guard lock(registry().mutex);
        filterProvider = registry().filterProvider;
        filterHost = registry().filterHost;
    }
    if (filterProvider) {
        const Logger log("dev.tervix.setup.flowmonitor", "filter");
        auto filter = filterProvider();
        if (filter && filterHost) {
            filterHost(std::move(filter));
        } else {
            log.error("no content filter host is available; the filter is not started");
        }
        dispatchMain();
    }
    const Logger log("dev.tervix.setup.proxymonitor", "extension");
    auto provider = std::dynamic_pointer_cast<NETransparentProxyProvider>(makeProvider(ProviderRole::transparentProxy));
    auto driver = selectDriver();
    if (!provider) {
        log.error("no transparent proxy provider is registered");
    } else if (!driver) {
        log.error("no traffic driver is available; the proxy is not started");
    } else {
        provider->attachDriver(driver);
        driver->serve(provider);
    }
    dispatchMain();
}

}  // namespace tervix::platform
