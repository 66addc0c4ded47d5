#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QRect>
#include <QTextEdit>
#include <chrono>
#include <memory>
#include <vector>

#include "App/Common/MainLoopTimer.h"
#include "App/Tabs/Activity/ActivityTabModel.h"
#include "App/Window/TabPanel.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tervix::app {

// The Activity tab: one read-only coloured text of the components' state and their recent
// calls, rebuilt every 2 s while the window shows the tab.
class ActivityTabController : public TabPanel {
public:
    static constexpr std::chrono::seconds kRefreshInterval{2};

    explicit ActivityTabController(const QRect& frame, ActivityTabModel model = ActivityTabModel());

    // Refreshes now, then every 2 s through `refreshTimer`, replacing a running one. The text
    // is read and launchd asked on a background queue; the view changes on the main thread.
    void startRefreshing();
    // How many refreshes the selection and the timer asked for, and how many the view showed.
    [[nodiscard]] int refreshCount() const { return refreshes_; }
    [[nodiscard]] int shownCount() const { return shown_; }

    [[nodiscard]] static QColor colourOf(ColourRole role);
    [[nodiscard]] static QFont fontOf(FontRole role);

    // The text view scrolls itself: `scroll` and `textView` are the same widget.
    QAbstractScrollArea* scroll = nullptr;
    QTextEdit* textView = nullptr;
    // The window stops the refresh by invalidating this and clearing it.
    std::unique_ptr<MainLoopTimer> refreshTimer;

private:
    void refresh();
    void show(const std::vector<Segment>& segments);

    // Shared with a build in flight, which may outlive the controller.
    std::shared_ptr<const ActivityTabModel> model_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    bool building_ = false;
    int refreshes_ = 0;
    int shown_ = 0;
    // Held by the controller only: a finished build reaches it through a weak copy.
    std::shared_ptr<ActivityTabController*> self_;
};

}  // namespace tervix::app
