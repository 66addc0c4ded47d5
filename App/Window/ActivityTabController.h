#pragma once

#include <QRect>
#include <chrono>
#include <memory>

#include "App/Window/MainLoopTimer.h"
#include "App/Window/TabPanel.h"

namespace tervix::app {

// The Activity tab: its panel, refreshed every 2 s while the window shows it.
class ActivityTabController : public TabPanel {
public:
    static constexpr std::chrono::seconds kRefreshInterval{2};

    explicit ActivityTabController(const QRect& frame) : TabPanel(frame) {}

    // Refreshes now, then every 2 s through `refreshTimer`, replacing a running one.
    void startRefreshing();
    [[nodiscard]] int refreshCount() const { return refreshes_; }

    // The window stops the refresh by invalidating this and clearing it.
    std::unique_ptr<MainLoopTimer> refreshTimer;

private:
    void refresh() { ++refreshes_; }

    int refreshes_ = 0;
};

}  // namespace tervix::app
