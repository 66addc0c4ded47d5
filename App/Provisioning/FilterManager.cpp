/*
 * Builds the manager, reads the content-filter configuration on a background queue and publishes
 * enabled or not as state on the main loop. `enable` marks the state as saving, then loads, fills
 * in a socket-filter provider when none exists, enables, saves, and posts either active or an
 * error. Each hop between queues holds the manager weakly, so work queued after its release is
 * dropped. Every state change goes through `setState`, which signals observers before assigning
 * and calls `stateChanged` after.
 */
#include "App/Provisioning/FilterManager.h"

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/RunLoop/RunLoop.h"

namespace tervix::app {

std::shared_ptr<FilterManager> FilterManager::make(std::shared_ptr<platform::NEConfigurations> configurations) {
    // The first load is started here, so a new manager is already reading its state when `make`
    // returns.
    auto manager = std::make_shared<FilterManager>(MakeToken{}, std::move(configurations));
    manager->loadCurrentState();
    return manager;
}

void FilterManager::setState(State state) {
    // Signalled before the assignment, so observers are told ahead of the change.
    sendWillChange();
    state_ = std::move(state);
    if (stateChanged) stateChanged(state_);
}

void FilterManager::inBackground(std::function<void(FilterManager&)> work) {
    // Captures a weak reference: when the manager is released before the queue runs the block,
    // `work` is skipped.
    platform::DispatchQueue::global()->async([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void FilterManager::onMain(std::function<void(FilterManager&)> work) {
    platform::RunLoop::main().post([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void FilterManager::loadCurrentState() {
    inBackground([](FilterManager& self) {
        bool enabled = false;
        // The callback writes `enabled` by reference, which is read right after this call, so the
        // load must report before it returns.
        self.configurations_->loadContentFilter(
            [&](const platform::NEFilterConfiguration& configuration, const platform::NEConfigurations::Error& error) {
                // A load error reads as inactive, not as an error state.
                enabled = !error && configuration.isEnabled;
            });
        self.onMain(
            [enabled](FilterManager& manager) { manager.setState(enabled ? State::active() : State::inactive()); });
    });
}

void FilterManager::enable() {
    // Set on the calling (main) thread before any background work, so the UI shows saving at once.
    setState(State::saving());
    inBackground([](FilterManager& self) {
        platform::NEFilterConfiguration configuration;
        platform::NEConfigurations::Error failure;
        self.configurations_->loadContentFilter(
            [&](platform::NEFilterConfiguration loaded, const platform::NEConfigurations::Error& error) {
                configuration = std::move(loaded);
                failure = error;
            });
        if (!failure) {
            // An existing provider configuration and description are kept; only a missing one gets
            // socket-only filtering.
            if (!configuration.providerConfiguration) {
                configuration.providerConfiguration =
                    platform::NEFilterProviderConfiguration{.filterSockets = true, .filterPackets = false};
                configuration.localizedDescription = "Tervix";
            }
            configuration.isEnabled = true;
            // Skipped when the load failed; a save error replaces the empty failure, so one check
            // below covers both steps.
            self.configurations_->saveContentFilter(
                configuration, [&](const platform::NEConfigurations::Error& error) { failure = error; });
        }
        if (failure) {
            // The description is copied into the block because `failure` is local to this
            // background run.
            self.onMain([description = failure->localizedDescription](FilterManager& manager) {
                manager.setState(State::error(description));
                manager.logger.error("Failed to enable filter: %{public}s", description);
            });
            return;
        }
        self.onMain([](FilterManager& manager) {
            manager.setState(State::active());
            manager.logger.info("Content filter enabled");
        });
    });
}

}  // namespace tervix::app
