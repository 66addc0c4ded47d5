#pragma once

#include <QRect>
#include <chrono>
#include <functional>
#include <memory>

#include "App/Common/MainLoopTimer.h"
#include "App/Tabs/Network/NetworkManagers.h"
#include "App/Tabs/Network/NetworkMonitorModel.h"
#include "App/Tabs/Network/NetworkMonitorView.h"
#include "App/Window/TabPanel.h"
#include "Platform/RunLoop/RunLoop.h"

namespace tervix::app {

// The Network tab: its panel and the four managers it shows and drives. Made once per launch;
// on a Mac without device management it asks for the proxy extension's activation at once.
class NetworkMonitorTabController : public TabPanel {
public:
    static constexpr std::chrono::milliseconds kRefreshInterval{5000};

    explicit NetworkMonitorTabController(const QRect& frame);
    // `factory` makes the four managers and answers whether the Mac is managed.
    NetworkMonitorTabController(const QRect& frame, const NetworkManagerFactory& factory);

    // Asks both extensions for their state now and then every kRefreshInterval, replacing a
    // running timer.
    void startRefreshing();
    [[nodiscard]] networkmonitor::States states() const;
    void perform(networkmonitor::Action action);

    std::unique_ptr<ExtensionControl> extensionManager;
    std::unique_ptr<ConfigurationControl> filterManager;
    std::unique_ptr<ExtensionControl> proxyExtensionManager;
    std::unique_ptr<ConfigurationControl> proxyManager;
    std::unique_ptr<MainLoopTimer> refreshTimer;
    NetworkMonitorView* view = nullptr;

private:
    // Redraws on the main loop's next turn, whichever thread a manager told its change on.
    void redrawLater();

    // Posts to the main loop from any thread, and drops the work once that loop is gone.
    std::function<void(platform::RunLoop::Work)> post_ = platform::RunLoop::main().poster();
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace tervix::app
