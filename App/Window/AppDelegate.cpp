/*
 * Builds the window application's delegate and drives its launch. The constructor makes the Setup,
 * tool and Trouble tab helpers with hooks that call back into the delegate. Their panel hooks
 * return null until the buildShell step has made the shell. At launch a table of step callbacks
 * goes to runLaunchSequence with a utility and a default-priority queue. Queued work holds weak
 * copies of self_, so it does nothing once the delegate is gone. Most other methods only forward
 * to the shell, SetupTab, ToolFlows or TroubleTab.
 */
#include "App/Window/AppDelegate.h"

#include <QApplication>

#include "App/Common/Globals.h"
#include "App/Provisioning/AppDeviceEnrollment.h"
#include "App/Provisioning/AutoInstaller.h"
#include "App/Provisioning/CatalogSyncer.h"
#include "App/Provisioning/DeviceAppScanner.h"
#include "App/Provisioning/ManagedConfigBridge.h"
#include "App/Provisioning/PolicyBridge.h"
#include "App/Provisioning/PolicyDaemonInstaller.h"
#include "App/Provisioning/SettingsMigrator.h"
#include "App/SignIn/KeychainStore.h"
#include "App/SignIn/SignInFlow.h"
#include "App/Tabs/Setup/SetupTab.h"
#include "App/Tabs/Setup/ToolFlows.h"
#include "App/Tabs/Trouble/TroubleTab.h"
#include "App/Window/LaunchSequence.h"
#include "App/Window/MainWindow.h"
#include "App/Window/MenuBarItem.h"
#include "App/Window/UrlDelivery.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/Workspace/Workspace.h"

namespace tervix::app {

namespace {

// The launch work, the periodic scans and installs run at utility priority; the environment
// change with the status detection at default priority.
std::shared_ptr<platform::DispatchQueue> utilityQueue() {
    return platform::DispatchQueue::global(platform::QualityOfService::utility);
}

std::shared_ptr<platform::DispatchQueue> defaultQueue() {
    return platform::DispatchQueue::global(platform::QualityOfService::standard);
}

// The function table runLaunchWork runs; only deviceIdentityExists is taken as a plain function
// rather than a wrapping lambda.
LaunchWork launchWork() {
    LaunchWork work;
    work.syncManagedConfig = [] { ManagedConfigBridge::sync(); };
    work.isManaged = [] { return ManagedConfigBridge::isManaged(); };
    work.deviceIdentityExists = AppDeviceEnrollment::identityExists;
    work.enrollIfNeeded = [] { return AppDeviceEnrollment::enrollIfNeeded(); };
    work.scanApps = [] { DeviceAppScanner::scan(); };
    work.runAutoInstaller = [] { AutoInstaller::run(); };
    return work;
}

// The Setup tab draws into the shell's panel once the shell exists.
SetupTab::Hooks setupTabHooks(AppDelegate& delegate) {
    SetupTab::Hooks hooks;
    // Reads shell at each call, so the hook yields null before buildShell and the panel
    // afterwards.
    hooks.panel = [&delegate]() -> QWidget* { return delegate.shell ? delegate.shell->setupPanel.data() : nullptr; };
    hooks.selectTab = [&delegate](int index) { delegate.selectTab(index); };
    hooks.updateHealthPill = [&delegate] { delegate.updateHealthPill(); };
    hooks.installToolClicked = [&delegate](const std::string& profile) { delegate.installToolClicked(profile); };
    hooks.uninstallToolClicked = [&delegate](const std::string& profile) { delegate.uninstallToolClicked(profile); };
    return hooks;
}

}  // namespace

// self_ gets a deleter that does nothing, so the shared pointer never frees the delegate; it only
// lets weak copies see whether the delegate still exists. The members are built in declaration
// order, so self_ exists before setupTab_ and toolFlows_.
AppDelegate::AppDelegate()
    : connectApiUrl(kApiUrl()),
      policyBridge(std::make_unique<PolicyBridge>()),
      catalogSyncer(CatalogSyncer::init()),
      self_(this, [](AppDelegate*) {}),
      setupTab_(std::make_unique<SetupTab>(*this, setupTabHooks(*this))),
      toolFlows_(std::make_unique<ToolFlows>(*this, toolFlowsHooks())) {
    // The Trouble tab draws into the shell's panel once the shell exists.
    TroubleTab::Hooks hooks;
    hooks.panel = [this]() -> QWidget* { return shell ? shell->troubleshootPanel.data() : nullptr; };
    hooks.renderSetupTab = [this] { renderSetupTab(); };
    troubleTab_ = std::make_unique<TroubleTab>(*this, std::move(hooks));
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    // Passes false, so closing the window hides it and the application keeps running.
    QApplication::setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
    LaunchSteps steps;
    steps.migrateLegacyConfig = [] { (void)KeychainStore::migrateFromLegacyConfig(); };
    steps.startPolicyBridge = [this] { policyBridge->start(); };
    steps.startCatalogSyncer = [this] { catalogSyncer->start(); };
    steps.launchWorkItem = [] { runLaunchWork(launchWork()); };
    steps.periodicAppScan = [] { DeviceAppScanner::scan(); };
    steps.periodicAutoInstall = [] { AutoInstaller::run(); };
    steps.installPolicyDaemon = [] { PolicyDaemonInstaller::installAndStart(); };
    steps.migrateSettings = [] { SettingsMigrator::migrate(); };
    steps.createWindow = [this] { window = createMainWindow(); };
    steps.buildShell = [this] { buildShell(); };
    steps.resetInstallStatus = [this] { currentStatus = InstallStatus{}; };
    steps.loadConnectState = [this] { loadConnectState(); };
    steps.renderSetupTab = [this] { renderSetupTab(); };
    steps.isSignedIn = [this] { return !connectApiKey.empty(); };
    steps.refreshAgentsList = [this] { refreshAgentsList(); };
    steps.selectFirstTab = [this] { selectTab(0); };
    steps.showWindow = [this] { showWindow(); };
    steps.setupMenuBarItem = [this] { setupMenuBarItem(); };
    // Captures a poster, a status reader and a weak handle instead of this. read() runs where the
    // step runs, and only the posted part touches the delegate. It does so after checking that the
    // delegate still exists, and then statusReadings.take applies the reading to currentStatus.
    steps.environmentAndStatus = [weak = std::weak_ptr<AppDelegate>(self_), post = platform::RunLoop::main().poster(),
                                  read = statusReadings.reader()] {
        skipVersionCheckInChildren();
        post([weak, reading = read()]() mutable {
            if (auto self = weak.lock()) {
                (void)self->statusReadings.take(std::move(reading), self->currentStatus);
                self->renderSetupTab();
            }
        });
    };
    steps.runDoctorInBackground = [this] { runDoctorInBackground(); };
    // The returned timers are kept in launchTimers_, so they last as long as the delegate.
    launchTimers_ = runLaunchSequence(steps, {utilityQueue(), defaultQueue()});
    // URLs that came with this start, then those of later starts, once the window is up; a later
    // start also brings the window back, the only way back where there is no tray icon.
    const auto weak = std::weak_ptr<AppDelegate>(self_);
    // The first callback takes arriving URLs; the second brings an existing window to the front
    // when a later start arrives.
    startUrlDelivery(
        [weak](const std::vector<std::string>& urls) {
            if (auto self = weak.lock()) self->application(urls);
        },
        [weak] {
            if (auto self = weak.lock()) self->openFromMenu();
        });
}

void AppDelegate::application(const std::vector<std::string>& urls) {
    // Each URL is handled in order, and the flow's answer is discarded.
    for (const std::string& url : urls)
        (void)SignInFlow::shared().handle(url);
}

void AppDelegate::setupMenuBarItem() {
    // system() can give null, and then no status item is configured.
    statusItem = platform::StatusItem::system();
    if (!statusItem) return;
    configureStatusItem(*statusItem, platform::bundle::resourcesDirectory(),
                        [weak = std::weak_ptr<AppDelegate>(self_)] {
                            if (auto self = weak.lock()) self->openFromMenu();
                        });
}

void AppDelegate::showWindow() {
    // Dereferences window, so the createWindow step must have run first.
    bringToFront(*window);
    // Keyboard users start in the first field (the sign-in's team), else on the tab row.
    if (signInTeamField && signInTeamField->isVisible())
        signInTeamField->setFocus(Qt::ActiveWindowFocusReason);
    else if (shell && !shell->tabButtons.empty())
        shell->tabButtons.front()->setFocus(Qt::ActiveWindowFocusReason);
}

void AppDelegate::openFromMenu() {
    // A null check, because the status item or a later start can call this before createWindow has
    // run.
    if (window) bringToFront(*window);
}

void AppDelegate::buildShell() {
    WindowShell::Hooks hooks;
    hooks.renderTroubleshootTab = [this] { renderTroubleshootTab(); };
    hooks.credentials = capturesCredentials();
    hooks.catalogSyncer = catalogSyncer;
    hooks.resourcesDirectory = platform::bundle::resourcesDirectory();
    hooks.shortVersion = platform::HostWorkspace().shortVersionString(platform::bundle::bundlePath());
    shell = std::make_unique<WindowShell>(window.get(), std::move(hooks));
    // The shell is stored before buildShell runs, so hooks called during the build already see it.
    shell->buildShell();
}

void AppDelegate::tabClicked(TabButton& button) {
    // Needs the shell to exist, as does selectTab.
    shell->tabClicked(button);
}

void AppDelegate::selectTab(int index) {
    shell->selectTab(index);
}

void AppDelegate::loadConnectState() {
    setupTab_->loadConnectState();
}

void AppDelegate::renderSetupTab() {
    setupTab_->renderSetupTab();
}

void AppDelegate::refreshAgentsList() {
    setupTab_->refreshAgentsList();
}

ToolFlows::Hooks AppDelegate::toolFlowsHooks() {
    ToolFlows::Hooks hooks;
    hooks.renderSetupTab = [this] { renderSetupTab(); };
    hooks.updateHealthPill = [this] { updateHealthPill(); };
    return hooks;
}

void AppDelegate::installToolClicked(const std::string& profile) {
    toolFlows_->installToolClicked(profile);
}

void AppDelegate::uninstallToolClicked(const std::string& profile) {
    toolFlows_->uninstallToolClicked(profile);
}

void AppDelegate::_setToolMsg(const std::string& profile, const std::string& text, bool isError) {
    toolFlows_->_setToolMsg(profile, text, isError);
}

void AppDelegate::renderTroubleshootTab() {
    troubleTab_->renderTroubleshootTab();
}

void AppDelegate::runDoctorInBackground() {
    troubleTab_->runDoctorInBackground();
}

void AppDelegate::updateHealthPill() {
    troubleTab_->updateHealthPill();
}

CapturesLoader::Credentials AppDelegate::capturesCredentials() const {
    // Returns a closure that reads the key and URL at each call, so a sign-in or sign-out between
    // fetches is picked up; once the delegate is gone it gives empty strings.
    return [weak = std::weak_ptr<AppDelegate>(self_)] {
        if (auto self = weak.lock()) return CaptureCredentials{self->connectApiKey, self->connectApiUrl};
        return CaptureCredentials{};
    };
}

}  // namespace tervix::app
