#pragma once

#include <functional>
#include <memory>
#include <string>

#include "App/Provisioning/ConfigurationState.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/NEConfigurations.h"
#include "Platform/RunLoop/ObservableObject.h"

namespace tervix::app {

// Owns the application's content-filter configuration: reports whether it is enabled and, on
// request, creates it (socket filtering) and enables it. Its state is assigned on the main
// queue only; the preference work runs in the background.
class FilterManager final : public platform::ObservableObject, public std::enable_shared_from_this<FilterManager> {
public:
    using State = ConfigurationState;

    // Starts loading the current state in the background.
    [[nodiscard]] static std::shared_ptr<FilterManager> make(
        std::shared_ptr<platform::NEConfigurations> configurations = platform::NEConfigurations::shared());

    [[nodiscard]] const State& state() const { return state_; }
    // Called after every assignment of the state, also when it did not change.
    std::function<void(const State&)> stateChanged;

    // Called on the main thread.
    void enable();

private:
    struct MakeToken {
        explicit MakeToken() = default;
    };

public:
    FilterManager(MakeToken, std::shared_ptr<platform::NEConfigurations> configurations)
        : configurations_(std::move(configurations)) {}

private:
    void loadCurrentState();
    // Runs `work` in the background, then its outcome on the main queue, while the manager exists.
    void inBackground(std::function<void(FilterManager&)> work);
    void onMain(std::function<void(FilterManager&)> work);
    void setState(State state);

    const std::shared_ptr<platform::NEConfigurations> configurations_;
    State state_;
    const platform::Logger logger{"dev.tervix.setup", "filter"};
};

}  // namespace tervix::app
