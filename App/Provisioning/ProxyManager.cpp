/*
 * Drives one transparent proxy configuration and publishes its state. Blocking Network Extension
 * calls run on a global background queue through inBackground, and state changes are posted back
 * to the main run loop through onMain; both hold only a weak reference, so work outliving the
 * manager does nothing. The configuration used is the first one stored, or a fresh one in enable;
 * observeConnection keeps a single status observer on it whose reports go through updateState,
 * which also re-arms a dropped tunnel a bounded number of times while a connection is wanted.
 * stopTunnelForUpgrade and resumeAfterUpgrade bracket an extension swap, during which
 * startExisting does nothing.
 */
#include "App/Provisioning/ProxyManager.h"

#include <chrono>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/RunLoop/RunLoop.h"

namespace tervix::app {
namespace {

using platform::NEVPNStatus;
using platform::RunLoop;
using namespace std::chrono_literals;

constexpr auto kRearmDelay = 3000ms;
constexpr const char* kServerAddress = "Tervix";
constexpr const char* kDescription = "Tervix AI Proxy";

// The observer and status() deliver statuses as int64 codes, so the enum is converted for the
// switch cases.
constexpr std::int64_t code(NEVPNStatus status) {
    return static_cast<std::int64_t>(status);
}

}  // namespace

std::shared_ptr<ProxyManager> ProxyManager::make(std::shared_ptr<platform::NEConfigurations> configurations) {
    auto manager = std::make_shared<ProxyManager>(MakeToken{}, std::move(configurations));
    // Called here rather than in the constructor because weak_from_this only works once a
    // shared_ptr owns the object.
    manager->loadCurrentState();
    return manager;
}

ProxyManager::~ProxyManager() {
    if (statusObserver_) configurations_->removeStatusObserver(*statusObserver_);
}

void ProxyManager::setState(State state) {
    sendWillChange();
    state_ = std::move(state);
    if (stateChanged) stateChanged(state_);
}

void ProxyManager::inBackground(std::function<void(ProxyManager&)> work) {
    platform::DispatchQueue::global()->async([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void ProxyManager::onMain(std::function<void(ProxyManager&)> work) {
    RunLoop::main().post([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

std::optional<ProxyManager::Configuration> ProxyManager::firstConfiguration() const {
    std::optional<Configuration> first;
    // first is read right after the call, so only a result delivered before
    // loadAllTransparentProxies returns counts; an error or empty list gives nothing.
    configurations_->loadAllTransparentProxies([&](std::vector<Configuration> list, const auto& error) {
        if (!error && !list.empty()) first = std::move(list.front());
    });
    return first;
}

void ProxyManager::followFromBackground(const Configuration& connection, std::function<void(ProxyManager&)> then) {
    // The status is read on the background thread, while the observer and state change happen on
    // the main run loop.
    const auto status = configurations_->status(connection);
    onMain([connection, status, then = std::move(then)](ProxyManager& self) {
        self.observeConnection(connection);
        self.updateState(status);
        if (then) then(self);
    });
}

void ProxyManager::loadCurrentState() {
    inBackground([](ProxyManager& self) {
        const auto first = self.firstConfiguration();
        if (!first) {
            self.onMain([](ProxyManager& manager) { manager.setState(State::inactive()); });
            return;
        }
        self.followFromBackground(*first);
    });
}

void ProxyManager::observeConnection(const Configuration& connection) {
    if (statusObserver_) configurations_->removeStatusObserver(*statusObserver_);
    // Any earlier observer is removed first, so only one connection ever reports.
    statusObserver_ = configurations_->addStatusObserver(connection, [weak = weak_from_this()](std::int64_t status) {
        if (auto self = weak.lock()) self->updateState(status);
    });
}

void ProxyManager::updateState(std::int64_t from) {
    switch (from) {
        case code(NEVPNStatus::connected):
            setState(State::active());
            // A connected report restores the full re-arm budget.
            reconnectAttempts_ = 0;
            break;
        case code(NEVPNStatus::connecting):
        case code(NEVPNStatus::reasserting):
        case code(NEVPNStatus::disconnecting):
            setState(State::saving());
            break;
        case code(NEVPNStatus::invalid):
        case code(NEVPNStatus::disconnected):
            setState(State::inactive());
            // Each drop while a connection is wanted uses one attempt; once maxReconnects is
            // reached further drops only set inactive until a connected report or startExisting
            // resets the count.
            if (wantConnected_ && reconnectAttempts_ < maxReconnects) {
                ++reconnectAttempts_;
                logger.info("tunnel dropped — re-arming (attempt %{public}ld/%{public}ld)", reconnectAttempts_,
                            maxReconnects);
                // wantConnected_ is checked again after the 3 s delay, so a stopTunnelForUpgrade
                // in between cancels the re-arm.
                RunLoop::main().postAfter(kRearmDelay, [weak = weak_from_this()] {
                    auto self = weak.lock();
                    if (self && self->wantConnected_) self->inBackground([](ProxyManager& m) { m.rearmTunnel(); });
                });
            }
            break;
        default:
            setState(State::inactive());
            break;
    }
    logger.info("proxy connection status -> %{public}ld", from);
}

void ProxyManager::rearmTunnel() {
    auto first = firstConfiguration();
    if (!first) return;
    platform::NEConfigurations::Error failure;
    // As with loading the list, only an error delivered before the call returns is seen.
    configurations_->loadTransparentProxy(*first, [&](const auto& error) { failure = error; });
    if (failure) {
        logger.error("re-arm failed: %{public}s", failure->localizedDescription);
        return;
    }
    // A tunnel that is already up is only observed and reported, not started again.
    if (configurations_->status(*first) == code(NEVPNStatus::connected)) {
        onMain([connection = *first](ProxyManager& self) {
            self.observeConnection(connection);
            self.updateState(code(NEVPNStatus::connected));
        });
        return;
    }
    if (auto error = configurations_->startVPNTunnel(*first)) {
        logger.error("re-arm failed: %{public}s", error->localizedDescription);
        return;
    }
    // State is not set here; the new observer's reports drive it.
    onMain([connection = *first](ProxyManager& self) {
        self.observeConnection(connection);
        self.logger.info("tunnel re-armed after drop");
    });
}

void ProxyManager::startExisting() {
    // Returns without touching wantConnected_ or the state.
    if (upgradeInProgress_) {
        logger.info("startExisting: suppressed during extension upgrade swap");
        return;
    }
    // Set before the background work so a drop reported meanwhile may re-arm.
    wantConnected_ = true;
    reconnectAttempts_ = 0;
    setState(State::saving());
    inBackground([](ProxyManager& self) {
        auto first = self.firstConfiguration();
        if (!first) {
            self.onMain([](ProxyManager& manager) {
                manager.logger.info("startExisting: no transparent-proxy config present yet");
                manager.setState(State::inactive());
            });
            return;
        }
        const auto fail = [&self](const std::string& description) {
            self.onMain([description](ProxyManager& manager) {
                manager.setState(State::error(description));
                manager.logger.error("startExisting failed: %{public}s", description);
            });
        };
        platform::NEConfigurations::Error failure;
        self.configurations_->loadTransparentProxy(*first, [&](const auto& error) { failure = error; });
        // fail posts the error state to the main run loop; returning its void result ends the
        // background work.
        if (failure) return fail(failure->localizedDescription);
        if (self.configurations_->status(*first) == code(NEVPNStatus::connected)) {
            self.followFromBackground(
                *first, [](ProxyManager& manager) { manager.logger.info("startExisting: tunnel already connected"); });
            return;
        }
        if (auto error = self.configurations_->startVPNTunnel(*first)) return fail(error->localizedDescription);
        self.followFromBackground(*first, [](ProxyManager& manager) {
            manager.logger.info("startExisting: tunnel start requested on managed config");
        });
    });
}

void ProxyManager::stopTunnelForUpgrade() {
    upgradeInProgress_ = true;
    // Cleared so the disconnect this stop causes does not trigger a re-arm.
    wantConnected_ = false;
    setState(State::saving());
    inBackground([](ProxyManager& self) {
        const auto first = self.firstConfiguration();
        if (!first) {
            self.logger.info("stopTunnelForUpgrade: no proxy config present — nothing to stop");
            return;
        }
        // The status observer stays in place, so the resulting disconnect still reaches
        // updateState and sets inactive.
        self.configurations_->stopVPNTunnel(*first);
        self.logger.info("stopTunnelForUpgrade: tunnel session stopped for extension swap");
    });
}

void ProxyManager::resumeAfterUpgrade() {
    upgradeInProgress_ = false;
    logger.info("resumeAfterUpgrade: restarting tunnel after extension swap");
    // startExisting wants the connection again and resets the re-arm count.
    startExisting();
}

void ProxyManager::enable() {
    setState(State::saving());
    inBackground([](ProxyManager& self) {
        // With no stored configuration a default one is filled in and saved as new.
        auto configuration = self.firstConfiguration().value_or(Configuration{});
        // A fresh protocol: nothing the configuration held before is carried over.
        configuration.protocolConfiguration = platform::NETunnelProviderProtocol{providerBundleID, kServerAddress};
        configuration.localizedDescription = kDescription;
        configuration.isEnabled = true;
        const auto fail = [&self](const std::string& description) {
            self.onMain([description](ProxyManager& manager) {
                manager.setState(State::error(description));
                manager.logger.error("Failed to enable proxy: %{public}s", description);
            });
        };
        platform::NEConfigurations::Error failure;
        // Save, load, then start, each stopping at its first error; the saved configuration is
        // then observed for status.
        self.configurations_->saveTransparentProxy(configuration, [&](const auto& error) { failure = error; });
        if (failure) return fail(failure->localizedDescription);
        self.configurations_->loadTransparentProxy(configuration, [&](const auto& error) { failure = error; });
        if (failure) return fail(failure->localizedDescription);
        if (auto error = self.configurations_->startVPNTunnel(configuration)) return fail(error->localizedDescription);
        self.logger.info("Transparent proxy saved + tunnel start requested");
        self.followFromBackground(configuration);
    });
}

}  // namespace tervix::app
