#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/Log/Log.h"
#include "Platform/RunLoop/ObservableObject.h"
#include "Platform/SystemExtensions/OSSystemExtensionRequest.h"

namespace tervix::app {

// Looks after one system extension that the application carries: whether the system runs it,
// its activation, and the in-place upgrade to a newer build from the application bundle.
// Used on the main loop's thread; results come back there.
class ExtensionManager final : public platform::ObservableObject,
                               public platform::OSSystemExtensionRequestDelegate,
                               public std::enable_shared_from_this<ExtensionManager> {
public:
    struct State {
        enum class Kind { notInstalled, installing, installed, error };
        Kind kind = Kind::notInstalled;
        std::string message;  // for `error` only

        static State notInstalled() { return {Kind::notInstalled, {}}; }
        static State installing() { return {Kind::installing, {}}; }
        static State installed() { return {Kind::installed, {}}; }
        static State error(std::string message) { return {Kind::error, std::move(message)}; }
        bool operator==(const State&) const = default;
    };

    // Nothing for an empty bundle identifier. Reads and submits nothing yet.
    [[nodiscard]] static std::shared_ptr<ExtensionManager> make(std::string bundleID);

    [[nodiscard]] const State& state() const { return state_; }
    [[nodiscard]] const std::string& extensionBundleID() const { return extensionBundleID_; }

    // Called after every assignment of the state, also when it did not change.
    std::function<void(const State&)> stateChanged;
    // The completion of the request in flight.
    std::function<void(bool)> activationCompletion;

    // Re-reads the system's listing in the background and moves between not installed and
    // installed; does nothing while installing, nor when an activation's answer came in while
    // it read (the listing then says what held before it).
    void refreshState();
    // Submits an activation request; `completion` hears once whether it completed.
    void activate(std::function<void(bool)> completion = nullptr);
    // Activates the application's build in place when it is newer than the running one, with
    // `quiesce` before and `resume` once the new build runs.
    void liveSwapIfNewer(const std::string& kind, const std::function<void()>& quiesce, std::function<void()> resume);

    platform::OSSystemExtensionReplacementAction actionForReplacingExtension(
        const platform::OSSystemExtensionRequest& request, const platform::OSSystemExtensionProperties& existing,
        const platform::OSSystemExtensionProperties& replacement) override;
    void requestNeedsUserApproval(const platform::OSSystemExtensionRequest& request) override;
    void didFinishWithResult(const platform::OSSystemExtensionRequest& request,
                             platform::OSSystemExtensionRequestResult result) override;
    void didFailWithError(const platform::OSSystemExtensionRequest& request,
                          const platform::SystemExtensionError& error) override;

    // The system's listing of extension builds; nothing when the tool fails.
    [[nodiscard]] static std::optional<std::string> systemExtensionsList();
    [[nodiscard]] static bool isActivatedEnabled(std::string_view bundleID);
    [[nodiscard]] static std::optional<std::int64_t> parseBuild(std::string_view fromListRow,
                                                                std::string_view bundleID);
    [[nodiscard]] static std::optional<std::int64_t> activatedVersion(std::string_view bundleID);
    [[nodiscard]] static std::set<std::int64_t> presentBuilds(std::string_view bundleID);
    // The build of the extension inside the application bundle.
    [[nodiscard]] static std::optional<std::int64_t> bundledVersion(std::string_view bundleID);

private:
    // Only `make` builds one: the request's delegate and the upgrade's wait hold it weakly.
    struct MakeToken {
        explicit MakeToken() = default;
    };

public:
    ExtensionManager(MakeToken, std::string bundleID) : extensionBundleID_(std::move(bundleID)) {}

private:
    void setState(State state);
    // Takes the stored completion out and calls it.
    void complete(bool ok);

    State state_;
    // The system's answers to activation requests so far: a listing read across one is stale.
    std::uint64_t answers_ = 0;
    const platform::Logger logger{"dev.tervix.setup", "extension"};
    const std::string extensionBundleID_;
};

}  // namespace tervix::app
