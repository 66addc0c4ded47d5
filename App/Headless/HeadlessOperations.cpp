/*
 * Binds each member of HeadlessOperations to the real keychain, provisioning, network-extension
 * and run-loop call, so the bootstrap and the keeper run the same code against the real system or
 * against test recorders. The lambdas only adapt signatures, for example by dropping a result the
 * operation does not return or by reshaping a callback's arguments.
 */
#include "App/Headless/HeadlessOperations.h"

#include <vector>

#include "App/Provisioning/AppDeviceEnrollment.h"
#include "App/Provisioning/AutoInstaller.h"
#include "App/Provisioning/CatalogSyncer.h"
#include "App/Provisioning/DeviceAppScanner.h"
#include "App/Provisioning/ExtensionManager.h"
#include "App/Provisioning/ManagedConfigBridge.h"
#include "App/Provisioning/PolicyDaemonInstaller.h"
#include "App/Provisioning/ProxyManager.h"
#include "App/Provisioning/SettingsMigrator.h"
#include "App/SignIn/KeychainStore.h"
#include "Platform/NetworkExtension/NEConfigurations.h"
#include "Platform/Process/ProcessExit.h"
#include "Platform/RunLoop/RunLoop.h"

namespace tervix::app {

HeadlessOperations realHeadlessOperations() {
    HeadlessOperations ops;
    // The migration's result is discarded; the operation returns nothing.
    ops.migrateCredentials = [] { (void)KeychainStore::migrateFromLegacyConfig(); };
    ops.importManagedPreferences = ManagedConfigBridge::sync;
    ops.isManaged = ManagedConfigBridge::isManaged;
    ops.installAgents = PolicyDaemonInstaller::installAndStart;
    ops.migrateSettings = SettingsMigrator::migrate;
    // Blocks until the catalog sync returns; its result is ignored.
    ops.syncCatalog = [] { (void)CatalogSyncer::init()->syncBlocking(); };
    ops.enroll = [] { return AppDeviceEnrollment::enrollIfNeeded(); };
    ops.makeExtensionManager = [](const std::string& bundleID) { return ExtensionManager::make(bundleID); };
    ops.makeProxyManager = [] { return ProxyManager::make(); };
    // The completion runs whenever the system answers. Only whether the list has entries is passed
    // on, and the error itself is never looked at.
    ops.loadProxyConfigurations = [](std::function<void(bool)> loaded) {
        // A failed load counts as an empty list.
        platform::NEConfigurations::shared()->loadAllTransparentProxies(
            [loaded = std::move(loaded)](std::vector<platform::NETransparentProxyConfiguration> list,
                                         const platform::NEConfigurations::Error& /*error*/) {
                loaded(!list.empty());
            });
    };
    // quiesce is passed on by reference and resume by move; the manager's liveSwapIfNewer decides
    // what to do with them.
    ops.liveSwap = [](ExtensionManager& manager, const std::string& kind, const std::function<void()>& quiesce,
                      std::function<void()> resume) { manager.liveSwapIfNewer(kind, quiesce, std::move(resume)); };
    ops.scanApps = [] { DeviceAppScanner::scan(); };
    ops.waitForReports = [](std::chrono::milliseconds limit) { return DeviceAppScanner::waitForReports(limit); };
    ops.autoInstall = [] { AutoInstaller::run(); };
    // Runs the main loop for one slice and returns, so a blocking caller can check its condition
    // between slices.
    ops.pumpMainLoop = [](std::chrono::milliseconds slice) { platform::RunLoop::main().runFor(slice); };
    ops.endProcess = [](int status) { platform::exitProcess(status); };
    return ops;
}

}  // namespace tervix::app
