#pragma once

#include <QRect>

#include "App/Tabs/Guard/GuardTabModel.h"
#include "App/Tabs/Guard/GuardTabView.h"
#include "App/Tabs/Kit/FileWatcher.h"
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
