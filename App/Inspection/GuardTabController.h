#pragma once

#include <QRect>

#include "App/Inspection/FileWatcher.h"
#include "App/Inspection/GuardTabModel.h"
#include "App/Inspection/GuardTabView.h"
#include "App/Window/TabPanel.h"

namespace tervix::app {

// The Guard tab: its panel and the three watchers, which poll from construction on whether
// the tab is shown or not.
class GuardTabController : public TabPanel {
public:
    explicit GuardTabController(const QRect& frame);

    FileWatcher<GuardPolicyJSON> watcher;
    RawFileWatcher rawWatcher;
    FileWatcher<EffectiveGuardJSON> effectiveWatcher;
    GuardTabModel model;
    GuardTabView* view;
};

}  // namespace tervix::app
