#pragma once

#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/Provisioning/NativeHealthCheck.h"
#include "App/Provisioning/NativeInstallStatus.h"
#include "App/Tabs/Trouble/ChildRunner.h"
#include "App/Tabs/Trouble/CoworkService.h"
#include "App/Tabs/Trouble/HealthPill.h"
#include "App/Tabs/Trouble/TroubleTabModel.h"

namespace tervix::platform {
class Alerts;
class DispatchQueue;
}  // namespace tervix::platform

namespace tervix::app {

class AppDelegate;

// The Trouble tab of the delegate's window, the doctor that fills the cached health-check
// records and the health pill. All of it runs on the main thread; the doctor, the service
// commands and the reset run on global queues, hold the tab weakly and hand back to the main loop.
class TroubleTab {
public:
    // What the tab reaches outside itself; empty members keep the real behaviour.
    struct Hooks {
        std::function<QWidget*()> panel;  // the Trouble tab's panel
        std::function<void()> renderSetupTab;
        platform::Alerts* alerts = nullptr;  // default: the desktop's dialogs
        std::function<std::optional<std::string>()> tvxPath;
        std::function<std::vector<NativeHealthCheck::Record>(std::string_view)> runChecks;
        std::function<InstallStatus()> detectInstallStatus;
        std::function<std::chrono::system_clock::time_point()> now;
        std::chrono::milliseconds childTimeout = kChildTimeout;
        std::chrono::milliseconds statusTimeout = kStatusQueryTimeout;
    };

    TroubleTab(AppDelegate& delegate, Hooks hooks);
    ~TroubleTab();
    TroubleTab(const TroubleTab&) = delete;
    TroubleTab& operator=(const TroubleTab&) = delete;

    // The model of what the tab shows now: the service as the last status query answered.
    [[nodiscard]] TroubleTabModel model();
    // Draws the tab from what is known now and asks the tool for the service's state on a
    // background queue; its answer draws the tab again.
    void renderTroubleshootTab();
    void reRunDoctorClicked();
    void copyDiagnosticsClicked();
    void installWatcherClicked();
    void uninstallWatcherClicked();
    void restartWatcherClicked();
    void nuclearResetClicked();
    void runDoctorInBackground();
    void updateHealthPill();

    // The diagnostics report as it would be copied now.
    [[nodiscard]] std::string diagnosticsReport() const;

    // Runs the tool with `arguments` in the background, then re-renders the tab.
    void _serviceCmd(std::vector<std::string> arguments);
    [[nodiscard]] _SvcState _detectCoworkService() const;

private:
    void draw();
    void queryService();
    // The text and the dot together, so the dot never tells an older story than the text.
    void showOnPill(const HealthPill::Look& look);
    // The tool's commands one after the other in one background work item, the tab re-rendered
    // after each; nothing at all without the tool.
    void serviceCommands(std::vector<std::vector<std::string>> commands);
    [[nodiscard]] std::optional<std::string> tvxPath() const;
    [[nodiscard]] platform::Alerts& alerts();

    AppDelegate& delegate_;
    Hooks hooks_;
    std::unique_ptr<platform::Alerts> systemAlerts_;
    std::shared_ptr<platform::DispatchQueue> doctorQueue_;
    std::shared_ptr<platform::DispatchQueue> commandQueue_;
    // The status query's last answer, whether one is out and whether a render asked meanwhile: a
    // hung tool holds one query and one waiting behind it, never the window.
    std::optional<_SvcState> lastService_;
    bool serviceQueryOut_ = false;
    bool serviceQueryAgain_ = false;
    bool doctorRunning_ = false;
    // Queued work holds a weak copy: once the tab is gone it does nothing.
    std::shared_ptr<TroubleTab> self_;
};

}  // namespace tervix::app
