#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/Provisioning/ConfigurationState.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/NEConfigurations.h"
#include "Platform/RunLoop/ObservableObject.h"

namespace tervix::app {

// Owns the application's transparent-proxy configuration and its tunnel: writes and starts it,
// starts it on a configuration already present, stops it around an extension upgrade, and
// re-arms a tunnel that drops while it is wanted. Its state is assigned on the main queue
// only; the preference work runs in the background.
class ProxyManager final : public platform::ObservableObject, public std::enable_shared_from_this<ProxyManager> {
public:
    using State = ConfigurationState;

    static constexpr const char* providerBundleID = "dev.tervix.setup.proxymonitor";
    static constexpr std::int64_t maxReconnects = 6;

    // Starts loading the current state in the background.
    [[nodiscard]] static std::shared_ptr<ProxyManager> make(
        std::shared_ptr<platform::NEConfigurations> configurations = platform::NEConfigurations::shared());

    [[nodiscard]] const State& state() const { return state_; }
    // Called after every assignment of the state, also when it did not change.
    std::function<void(const State&)> stateChanged;

    [[nodiscard]] bool wantConnected() const { return wantConnected_; }
    [[nodiscard]] std::int64_t reconnectAttempts() const { return reconnectAttempts_; }
    [[nodiscard]] bool upgradeInProgress() const { return upgradeInProgress_; }
    [[nodiscard]] bool hasStatusObserver() const { return statusObserver_.has_value(); }

    // Called on the main thread.
    void enable();
    void startExisting();
    void stopTunnelForUpgrade();
    void resumeAfterUpgrade();

private:
    struct MakeToken {
        explicit MakeToken() = default;
    };

public:
    ProxyManager(MakeToken, std::shared_ptr<platform::NEConfigurations> configurations)
        : configurations_(std::move(configurations)) {}
    ~ProxyManager() override;
    ProxyManager(const ProxyManager&) = delete;
    ProxyManager& operator=(const ProxyManager&) = delete;

private:
    using Configuration = platform::NETransparentProxyConfiguration;

    void loadCurrentState();
    void observeConnection(const Configuration& connection);
    void updateState(std::int64_t from);
    void rearmTunnel();

    // The first of the application's configurations; none also when the load failed.
    [[nodiscard]] std::optional<Configuration> firstConfiguration() const;
    // Runs `work` in the background, holding the manager weakly.
    void inBackground(std::function<void(ProxyManager&)> work);
    // Runs `work` on the main queue, if the manager still exists.
    void onMain(std::function<void(ProxyManager&)> work);
    // Registers for the connection and applies its current status, on the main queue.
    void followFromBackground(const Configuration& connection, std::function<void(ProxyManager&)> then = nullptr);
    void setState(State state);

    const std::shared_ptr<platform::NEConfigurations> configurations_;
    State state_;
    bool wantConnected_ = false;
    std::int64_t reconnectAttempts_ = 0;
    bool upgradeInProgress_ = false;
    std::optional<platform::NEConfigurations::ObserverToken> statusObserver_;
    const platform::Logger logger{"dev.tervix.setup", "proxy"};
};

}  // namespace tervix::app
