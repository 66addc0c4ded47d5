/*
 * Adapts the provisioning managers to the Network tab's control interfaces and builds the factory
 * that hands them out. Observed holds a shared manager and forwards state reads to it. It keeps at
 * most one will-change observer registered, removing the old one when a new callback is set and
 * when the adapter is destroyed. The two final classes add the commands each interface needs.
 */
#include "App/Tabs/Network/NetworkManagers.h"

#include <optional>
#include <utility>

#include "App/Provisioning/FilterManager.h"
#include "App/Provisioning/ManagedConfigBridge.h"
#include "App/Provisioning/ProxyManager.h"

namespace tervix::app {
namespace {

// Observes a manager for as long as the adapter lives.
template <typename Manager, typename Control, typename State>
class Observed : public Control {
public:
    explicit Observed(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}
    // Unregistering here means the manager, which other shared owners may keep alive, no longer
    // holds this adapter's callback once the adapter is gone.
    ~Observed() override {
        if (observer_) manager_->removeObserver(*observer_);
    }
    // Copying is barred because two adapters would share one observer id and each would remove it.
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;

    [[nodiscard]] State state() const override { return manager_->state(); }
    // Removing the previous observer first means a second onChange swaps the callback rather than
    // leaving two registered.
    void onChange(std::function<void()> changed) override {
        if (observer_) manager_->removeObserver(*observer_);
        observer_ = manager_->observeWillChange(std::move(changed));
    }

protected:
    std::shared_ptr<Manager> manager_;
    std::optional<platform::ObservableObject::ObserverId> observer_;
};

class SystemExtension final : public Observed<ExtensionManager, ExtensionControl, ExtensionManager::State> {
public:
    using Observed::Observed;
    void refreshState() override { manager_->refreshState(); }
    void activate() override { manager_->activate(); }
};

template <typename Manager>
class SystemConfiguration final : public Observed<Manager, ConfigurationControl, ConfigurationState> {
public:
    using Observed<Manager, ConfigurationControl, ConfigurationState>::Observed;
    // The this-> is required because manager_ sits in a base class that depends on the template
    // argument.
    void enable() override { this->manager_->enable(); }
};

}  // namespace

NetworkManagerFactory NetworkManagerFactory::system() {
    NetworkManagerFactory factory;
    // Each factory wraps whatever the manager's make returns in a new adapter; the extension
    // factory passes the bundle id through to make.
    factory.extension = [](const std::string& bundleID) -> std::unique_ptr<ExtensionControl> {
        return std::make_unique<SystemExtension>(ExtensionManager::make(bundleID));
    };
    factory.filter = []() -> std::unique_ptr<ConfigurationControl> {
        return std::make_unique<SystemConfiguration<FilterManager>>(FilterManager::make());
    };
    factory.proxy = []() -> std::unique_ptr<ConfigurationControl> {
        return std::make_unique<SystemConfiguration<ProxyManager>>(ProxyManager::make());
    };
    factory.isManaged = [] { return ManagedConfigBridge::isManaged(); };
    return factory;
}

}  // namespace tervix::app
