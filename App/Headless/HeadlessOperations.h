#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tervix::app {

class ExtensionManager;
class ProxyManager;

// What the headless bootstrap and the tunnel keeper call, one member per operation; the real
// ones come from `realHeadlessOperations`, tests put recorders in their place.
struct HeadlessOperations {
    std::function<void()> migrateCredentials;
    std::function<void()> importManagedPreferences;
    std::function<bool()> isManaged;
    std::function<void()> installAgents;
    std::function<void()> migrateSettings;
    std::function<void()> syncCatalog;
    std::function<bool()> enroll;
    std::function<std::shared_ptr<ExtensionManager>(const std::string& bundleID)> makeExtensionManager;
    std::function<std::shared_ptr<ProxyManager>()> makeProxyManager;
    // Starts loading the transparent-proxy configurations; `loaded` hears, whenever the load
    // completes, whether the list held at least one.
    std::function<void(std::function<void(bool present)> loaded)> loadProxyConfigurations;
    std::function<void(ExtensionManager& manager, const std::string& kind, const std::function<void()>& quiesce,
                       std::function<void()> resume)>
        liveSwap;
    std::function<void()> scanApps;
    // Waits at most `limit` for the inventory reports still in flight; true when none is left.
    std::function<bool(std::chrono::milliseconds limit)> waitForReports;
    std::function<void()> autoInstall;
    // Runs the main run loop for `slice`, so the managers' main-queue work runs.
    std::function<void(std::chrono::milliseconds slice)> pumpMainLoop;
    // Ends the process (never returns in the real program).
    std::function<void(int status)> endProcess;
};

[[nodiscard]] HeadlessOperations realHeadlessOperations();

}  // namespace tervix::app
