#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QRect>
#include <QTextEdit>
#include <chrono>
#include <memory>

#include "App/Inspection/ActivityTabModel.h"
#include "App/Window/MainLoopTimer.h"
#include "App/Window/TabPanel.h"

namespace tervix::app {

// The Activity tab: one read-only coloured text of the components' state and their recent
// calls, rebuilt every 2 s while the window shows the tab.
class ActivityTabController : public TabPanel {
public:
    static constexpr std::chrono::seconds kRefreshInterval{2};

    explicit ActivityTabController(const QRect& frame, ActivityTabModel model = ActivityTabModel());

    // Refreshes now, then every 2 s through `refreshTimer`, replacing a running one.
    void startRefreshing();
    [[nodiscard]] int refreshCount() const { return refreshes_; }

    [[nodiscard]] static QColor colourOf(ColourRole role);
    [[nodiscard]] static QFont fontOf(FontRole role);

    // The text view scrolls itself: `scroll` and `textView` are the same widget.
    QAbstractScrollArea* scroll = nullptr;
    QTextEdit* textView = nullptr;
    // The window stops the refresh by invalidating this and clearing it.
    std::unique_ptr<MainLoopTimer> refreshTimer;

private:
    void refresh();

    ActivityTabModel model_;
    int refreshes_ = 0;
};

}  // namespace tervix::app
