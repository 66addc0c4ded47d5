#pragma once

#include <QRect>

#include "App/Tabs/Captures/CapturesLoader.h"
#include "App/Tabs/Captures/CapturesTabView.h"
#include "App/Window/TabPanel.h"

namespace tervix::app {

// The Captures tab: its panel, the loader the window starts while the tab is shown, and the
// view over the loader filling the panel.
class CapturesTabController : public TabPanel {
public:
    CapturesTabController(const QRect& frame, CapturesLoader::Credentials credentials, CapturesSources sources = {});

    CapturesLoader loader;
    CapturesTabView* view;
};

}  // namespace tervix::app
