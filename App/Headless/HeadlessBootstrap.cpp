/*
 * Runs the headless role's one-time setup in a fixed order and decides whether the process ends or
 * stays on as the tunnel keeper. run calls each operation in turn. Only on a managed machine does
 * it call bringUpCapture, which enrolls if needed, creates the extension and proxy managers, waits
 * for the proxy configuration list and for the tunnel, and leaves _bgProxyKeeper and
 * _bgKeepResident for runHeadless. Every wait pumps the main loop through ops_, so work delivered
 * on the main queue runs while the bootstrap blocks.
 */
#include "App/Headless/HeadlessBootstrap.h"

#include <string>
#include <utility>

#include "App/Common/SystemLog.h"
#include "App/Headless/TunnelKeeper.h"
#include "App/Provisioning/AppDeviceEnrollment.h"
#include "App/Provisioning/DeviceAppScanner.h"
#include "App/Provisioning/ExtensionManager.h"
#include "App/Provisioning/ProxyManager.h"
#include "Platform/Process/CurrentProcess.h"
#include "Platform/Process/ProcessExit.h"
#include "Platform/RunLoop/RunLoop.h"

namespace tervix::app {

namespace {

using platform::RunLoop;

const char* flag(bool value) {
    return value ? "true" : "false";
}

}  // namespace

HeadlessBootstrap::HeadlessBootstrap(HeadlessOperations operations) : ops_(std::move(operations)) {}

HeadlessBootstrap::Outcome HeadlessBootstrap::run() {
    systemLog("tervix: background bootstrap starting (pid=" + std::to_string(platform::currentProcessID()) + ")");
    ops_.migrateCredentials();
    ops_.importManagedPreferences();
    ops_.installAgents();
    ops_.migrateSettings();
    ops_.syncCatalog();
    // isManaged is asked only after the managed preferences have been imported.
    if (ops_.isManaged()) bringUpCapture();
    ops_.scanApps();
    ops_.autoInstall();
    systemLog("tervix: background bootstrap done");
    // A resident process keeps running after this, so it skips the report wait that the exit path
    // needs.
    if (_bgKeepResident) return Outcome::becomeTunnelKeeper;
    // The inventory is posted in the background; ending now would cut it off on every run.
    (void)ops_.waitForReports(DeviceAppScanner::kReportTimeout);
    return Outcome::exit;
}

void HeadlessBootstrap::bringUpCapture() {
    // Enrollment is tried at most once here; its result is only logged, and the bring-up goes on
    // either way.
    if (!AppDeviceEnrollment::identityExists()) {
        systemLog("tervix: managed + unenrolled → direct headless enroll");
        const bool present = ops_.enroll();
        systemLog(std::string("tervix: direct enroll result present=") + flag(present));
    }

    proxyExtension_ = ops_.makeExtensionManager("dev.tervix.setup.proxymonitor");
    filterExtension_ = ops_.makeExtensionManager("dev.tervix.setup.flowmonitor");
    const std::shared_ptr<ProxyManager> proxy = ops_.makeProxyManager();

    // The completion may come after the wait below has given up; it still sets the flag the
    // one-shot tunnel start reads.
    struct Load {
        bool configured = false;
        bool loaded = false;
    };
    // Shared with the completion, so the flags outlive this function when the answer comes late.
    const auto load = std::make_shared<Load>();
    RunLoop& loop = RunLoop::main();
    const auto loadStart = loop.now();
    ops_.loadProxyConfigurations([load](bool present) {
        load->configured = present;
        load->loaded = true;
    });
    // Pumps in 200 ms slices for at most 8 s; an answer during the third slice ends the wait after
    // about 600 ms. The time is checked only between slices, so the wait can run past 8 s by up to
    // one slice.
    while (!load->loaded && loop.now() - loadStart < kConfigurationLoadWait)
        ops_.pumpMainLoop(kConfigurationLoadSlice);
    // A list that arrives later still counts for the one-shot start, but not for the extra start
    // below nor for staying resident: both follow the value logged here.
    const bool configuredWhenLogged = load->configured;
    systemLog(std::string("tervix: mdm-managed proxy config present=") + flag(configuredWhenLogged));

    // Starts the tunnel the first time the proxy extension reports installed while a configuration
    // is known. `acted` makes this one-shot, and reading load->configured at call time lets a late
    // list still count.
    proxyExtension_->stateChanged = [load, proxy, acted = false](const ExtensionManager::State& state) mutable {
        if (state.kind != ExtensionManager::State::Kind::installed || !load->configured || acted) return;
        acted = true;
        systemLog("tervix: proxy ext installed + MDM config → starting tunnel (headless)");
        proxy->startExisting();
    };
    // A proxy extension swap stops the tunnel before and resumes it after; the filter swap has
    // nothing to quiesce or resume.
    ops_.liveSwap(
        *proxyExtension_, "proxy", [proxy] { proxy->stopTunnelForUpgrade(); },
        [proxy] { proxy->resumeAfterUpgrade(); });
    ops_.liveSwap(
        *filterExtension_, "filter", [] {}, [] {});
    // Starts immediately when the list was already known, as well as through the state-change
    // start above.
    if (configuredWhenLogged) proxy->startExisting();

    const auto bringUpStart = loop.now();
    // Polls the proxy state every 500 ms for at most 45 s; a tunnel still inactive after that is
    // only logged.
    while (proxy->state().kind != ProxyManager::State::Kind::active && loop.now() - bringUpStart < kBringUpWait)
        ops_.pumpMainLoop(kBringUpSlice);
    const bool active = proxy->state().kind == ProxyManager::State::Kind::active;
    systemLog(std::string("tervix: capture bring-up done — proxy active=") + flag(active) +
              " enrolled=" + flag(AppDeviceEnrollment::identityExists()));

    // Set even when the process will exit; only the configuration value that was logged decides
    // residency.
    _bgProxyKeeper = proxy;
    _bgKeepResident = configuredWhenLogged;
}

// Exits with status 0 right after run when no keeper is needed. Otherwise the keeper receives the
// same proxy and operations, and the main loop runs until something ends the process.
void runHeadless(HeadlessOperations operations) {
    HeadlessBootstrap bootstrap(operations);
    if (bootstrap.run() == HeadlessBootstrap::Outcome::exit) platform::exitProcess(0);
    TunnelKeeper keeper(bootstrap._bgProxyKeeper, std::move(operations));
    keeper.becomeResident(RunLoop::main());
    RunLoop::main().run();
    platform::exitProcess(0);
}

}  // namespace tervix::app
