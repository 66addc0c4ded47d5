#pragma once

#include <functional>
#include <memory>
#include <string>

#include "App/Provisioning/NativeInstallStatus.h"
#include "App/Tabs/Setup/ToolInstallRuns.h"
#include "App/Window/InstallStatusReadings.h"

class QWidget;

namespace tervix::platform {
class Alerts;
class DispatchQueue;
}  // namespace tervix::platform

namespace tervix::app {

class AppDelegate;

// What the tool cards' install and uninstall buttons do: the dialogs and the card updates on
// the main thread, the runs themselves on global queues. The runs hand their results back to
// the main loop, where this object writes the delegate's fields.
class ToolFlows {
public:
    // What the flows reach outside themselves; empty members keep the real behaviour.
    struct Hooks {
        std::function<void()> renderSetupTab;
        std::function<void()> updateHealthPill;
        std::function<QWidget*()> mainWindow;  // the uninstall sheet's window
        std::function<InstallStatus()> detectInstallStatus;
        platform::Alerts* alerts = nullptr;  // default: the desktop's
        ToolInstallRuns::Environment environment;
        std::shared_ptr<platform::DispatchQueue> installQueue;    // default: the global default queue
        std::shared_ptr<platform::DispatchQueue> uninstallQueue;  // default: the user-initiated one
    };

    ToolFlows(AppDelegate& delegate, Hooks hooks);
    ~ToolFlows();
    ToolFlows(const ToolFlows&) = delete;
    ToolFlows& operator=(const ToolFlows&) = delete;

    // The card buttons' actions, with the profile the pressed button carries.
    void installToolClicked(const std::string& profile);
    void uninstallToolClicked(const std::string& profile);
    // Sets a card's message line from any thread; lines appear in call order.
    void _setToolMsg(const std::string& profile, const std::string& text, bool isError);

private:
    void runCreateAgentDialog(const Tool& tool);
    void showToolMsg(const std::string& profile, const std::string& text, bool isError);
    // A card's run in flight is kept in the delegate's state, so a rebuilt card shows it too.
    void startRun(const std::string& profile);
    void endRun(const std::string& profile);
    void setButtonsEnabled(const std::string& profile, bool enabled);
    // The connect credential as it stands now, on the main thread.
    [[nodiscard]] ToolInstallRuns::ConnectSnapshot connectSnapshot() const;
    [[nodiscard]] ToolInstallRuns::Sink sink() const;
    // A run's end: the status its queue read after it, then the rebuilt tab and the summary.
    void finish(const std::string& profile, const std::string& text, bool isError,
                InstallStatusReadings::Reading reading);
    platform::Alerts& alerts();

    AppDelegate& delegate_;
    Hooks hooks_;
    std::unique_ptr<platform::Alerts> systemAlerts_;
    // Queued work holds a weak copy: once the flows are gone it does nothing.
    std::shared_ptr<ToolFlows> self_;
};

}  // namespace tervix::app
