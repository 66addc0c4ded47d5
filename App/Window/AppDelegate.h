#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Common/MainLoopTimer.h"
#include "App/Provisioning/NativeHealthCheck.h"
#include "App/Provisioning/NativeInstallStatus.h"
#include "App/SignIn/ConnectClient.h"
#include "App/Tabs/Captures/CapturesLoader.h"
#include "App/Tabs/Setup/SetupTabModel.h"
#include "App/Tabs/Setup/ToolFlows.h"
#include "App/Window/Controls/ElidingLabel.h"
#include "App/Window/Controls/PillButton.h"
#include "App/Window/Controls/RoundedTextField.h"
#include "App/Window/InstallStatusReadings.h"
#include "App/Window/WindowShell.h"
#include "Platform/Qt/StatusItem.h"

namespace tervix::app {

class CatalogSyncer;
class PolicyBridge;
class SetupTab;
class TroubleTab;

// The window application's delegate: its launch, the one window with its header, tabs and
// panels, and the status item that brings the window back. Everything here belongs to the
// main thread; work that outlives a call holds the delegate weakly.
class AppDelegate {
public:
    AppDelegate();
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching();
    // Closing the window only hides it; the application keeps running.
    [[nodiscard]] bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    // Each URL, in order, goes to the shared sign-in flow; its answer is not needed.
    void application(const std::vector<std::string>& urls);
    void setupMenuBarItem();
    void openFromMenu();

    void buildShell();
    void tabClicked(TabButton& button);
    void selectTab(int index);
    void renderSetupTab();
    // The launch's last step: the window in front, with the focus where typing starts.
    void showWindow();

    // The tool cards' install and uninstall buttons, and their message lines (any thread).
    void installToolClicked(const std::string& profile);
    void uninstallToolClicked(const std::string& profile);
    void _setToolMsg(const std::string& profile, const std::string& text, bool isError);

    // The Captures tab's credentials: the connect key and URL at the moment of each call, or two
    // empty strings once the delegate is gone.
    [[nodiscard]] CapturesLoader::Credentials capturesCredentials() const;

    // The Trouble tab, the doctor and the health pill (TroubleTab holds them).
    void renderTroubleshootTab();
    void runDoctorInBackground();
    void updateHealthPill();

    std::unique_ptr<QWidget> window;
    InstallStatus currentStatus;
    // Every read of the install status runs off the interface thread and lands in currentStatus
    // through this, in the order the reads began.
    InstallStatusReadings statusReadings;
    std::unique_ptr<platform::StatusItem> statusItem;
    // The header, the tab strip (tabButtons, selectedTab) and the panels with their controllers.
    std::unique_ptr<WindowShell> shell;
    // Each tool card's controls, by profile; the Setup tab fills them.
    std::map<std::string, QPointer<QComboBox>> perToolAgentPickers;
    std::map<std::string, QPointer<QLabel>> perToolStatusLabels;
    std::map<std::string, QPointer<QWidget>> perToolStatusDots;
    std::map<std::string, QPointer<PillButton>> perToolInstallBtns;
    std::map<std::string, QPointer<ElidingLabel>> perToolMessageLabels;
    // The cards' runs in flight, by profile: the flows write it, every render of the tab reads it.
    std::map<std::string, ToolRunState, std::less<>> toolRunsInFlight;
    // Each card's last message line, by profile: the flows write it, every render shows it.
    std::map<std::string, ToolRunState, std::less<>> toolMessageLines;
    // The connect credential; an empty key means signed out.
    std::string connectApiKey;
    std::string connectTenantSlug;
    std::string connectApiUrl;
    std::vector<RemoteAgent> cachedAgents;
    QPointer<RoundedTextField> signInTeamField;
    QPointer<ElidingLabel> signInMessageLabel;
    QPointer<QLabel> healthPillLabel;
    QPointer<QWidget> healthPillDot;
    std::optional<std::vector<NativeHealthCheck::Record>> cachedDoctorResults;
    const std::unique_ptr<PolicyBridge> policyBridge;
    const std::shared_ptr<CatalogSyncer> catalogSyncer;

private:
    // The Setup tab and the connect state.
    void loadConnectState();
    void refreshAgentsList();

    [[nodiscard]] ToolFlows::Hooks toolFlowsHooks();

    // The launch's last background step: children started from now on skip the version check,
    // then the install status is detected and handed to the main thread.
    void detectStatusInBackground();

    // A non-owning handle whose weak copies tell queued work whether the delegate still exists.
    std::shared_ptr<AppDelegate> self_;
    std::unique_ptr<SetupTab> setupTab_;
    std::unique_ptr<ToolFlows> toolFlows_;
    std::unique_ptr<TroubleTab> troubleTab_;
    std::vector<std::unique_ptr<MainLoopTimer>> launchTimers_;
};

}  // namespace tervix::app
