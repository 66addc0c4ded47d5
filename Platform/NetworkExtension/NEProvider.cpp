/*
 * Keeps a process-wide registry of provider, filter and driver factories, and starts an extension
 * process from it. Each lookup copies a factory out under the registry mutex and calls it after
 * releasing the lock. startSystemExtensionMode claims the per-machine instance, then serves the
 * content filter if that role is registered, otherwise the transparent proxy with the
 * environment's driver, and parks in the main dispatch loop.
 */
#include "Platform/NetworkExtension/NEProvider.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Env/Environment.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/ExtensionHost.h"
#include "Platform/NetworkExtension/ExtensionInstance.h"
#include "Platform/NetworkExtension/FilterHost.h"
#include "Platform/NetworkExtension/ProviderDriver.h"
#include "Platform/Process/ProcessExit.h"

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
    // Allocated on the heap and never freed, so the registry is never destroyed while the process
    // exits.
    static auto* shared = new Registry();
    return *shared;
}

// One extension of each kind per machine: a second one ends before it has touched the first
// one's rules or status.
ExtensionInstance claimOrExit(std::string_view kind, const Logger& log) {
    std::string why;
    // When the claim fails, the reason in `why` is logged and also written to stderr, then the
    // process exits with status 1.
    auto instance = ExtensionInstance::claim(kind, why);
    if (instance) return std::move(*instance);
    log.error("not started: %{public}s", why);
    std::fprintf(stderr, "%s: not started: %s\n", program_invocation_short_name, why.c_str());
    exitProcess(1);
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
    // The driver is copied under the lock, so attachDriver may replace it meanwhile; the settings
    // go to the copy.
    if (auto active = driver()) {
        active->applySettings(settings, std::move(completion));
        return;
    }
    // Without a driver, the error still arrives asynchronously on a global queue, as it would on
    // the driver's own thread.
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
        // A set, non-empty name must match a registered driver, with no fallback to the default.
        // E.g. TERVIX_NE_DRIVER=foo with no "foo" registered gives nullptr. Unset or empty uses
        // the default, which may itself be empty.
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
        // Kept in a named constant so the claim lasts while the thread stays parked below.
        [[maybe_unused]] const auto instance = claimOrExit(FilterHost::kProviderBundleIdentifier, log);
        auto filter = filterProvider();
        // A null filter or a missing host is only logged; the process still parks rather than
        // exiting.
        if (filter && filterHost) {
            filterHost(std::move(filter));
        } else {
            log.error("no content filter host is available; the filter is not started");
        }
        dispatchMain();
    }
    const Logger log("dev.tervix.setup.proxymonitor", "extension");
    [[maybe_unused]] const auto instance = claimOrExit(ExtensionHost::kProviderBundleIdentifier, log);
    // A registered factory of another provider type casts to null and is reported as no provider.
    auto provider = std::dynamic_pointer_cast<NETransparentProxyProvider>(makeProvider(ProviderRole::transparentProxy));
    auto driver = selectDriver();
    if (!provider) {
        log.error("no transparent proxy provider is registered");
    } else if (!driver) {
        log.error("no traffic driver is available; the proxy is not started");
    } else {
        // Attached before serve, so settings the provider applies while it starts reach this
        // driver.
        provider->attachDriver(driver);
        driver->serve(provider);
    }
    dispatchMain();
}

}  // namespace tervix::platform
