#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Network/NetworkError.h"
#include "Platform/NetworkExtension/NEAppProxyFlow.h"
#include "Platform/NetworkExtension/NEFilterDataProvider.h"
#include "Platform/NetworkExtension/NENetworkRule.h"

namespace tervix::platform {

class ProviderDriver;

// Base of the providers the system starts in an extension process.
class NEProvider : public std::enable_shared_from_this<NEProvider> {
public:
    using Options = std::map<std::string, std::string>;
    using StartCompletion = std::function<void(std::optional<NetworkError> error)>;
    using StopCompletion = std::function<void()>;

    virtual ~NEProvider() = default;

    virtual void startProxy(const Options& options, StartCompletion completion) = 0;
    // `reason` is the platform's stop-reason code.
    virtual void stopProxy(long reason, StopCompletion completion) = 0;
    // True: the provider has taken the flow; false: the system handles it without the proxy.
    virtual bool handleNewFlow(std::shared_ptr<NEAppProxyFlow> flow) = 0;

    // The driver that hands this provider its flows and applies its settings.
    void attachDriver(std::shared_ptr<ProviderDriver> driver);

    // Puts the process in system-extension mode: creates the registered providers, lets the
    // active traffic driver (or, for a content filter, its host) start them and hand them
    // flows, and parks the calling thread.
    [[noreturn]] static void startSystemExtensionMode();

protected:
    NEProvider() = default;
    [[nodiscard]] std::shared_ptr<ProviderDriver> driver() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ProviderDriver> driver_;
};

class NETransparentProxyProvider : public NEProvider {
public:
    using SettingsCompletion = std::function<void(std::optional<NetworkError> error)>;
    // Served by the active driver; the completion runs on a driver thread.
    void setTunnelNetworkSettings(const NETransparentProxyNetworkSettings& settings, SettingsCompletion completion);
};

class NEDNSProxyProvider : public NEProvider {};

// Which class serves which provider role, registered in code before system-extension mode.
enum class ProviderRole { transparentProxy, dnsProxy, filterData };
using ProviderFactory = std::function<std::shared_ptr<NEProvider>()>;
void registerProviderRole(ProviderRole role, ProviderFactory factory);
[[nodiscard]] std::shared_ptr<NEProvider> makeProvider(ProviderRole role);

// The filter-data role: a process that registers it runs the content filter in
// system-extension mode, under the host registered beside it.
using FilterProviderFactory = std::function<std::shared_ptr<NEFilterDataProvider>()>;
using FilterRoleHost = std::function<void(std::shared_ptr<NEFilterDataProvider> provider)>;
void registerFilterDataRole(FilterProviderFactory factory, FilterRoleHost host);

}  // namespace tervix::platform
