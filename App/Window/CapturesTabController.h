#pragma once

#include <QRect>

#include "App/Inspection/CapturesLoader.h"
#include "App/Window/TabPanel.h"

namespace tervix::app {

// The Captures tab: its panel and the loader the window starts while the tab is shown.
class CapturesTabController : public TabPanel {
public:
    CapturesTabController(const QRect& frame, CapturesLoader::Credentials credentials)
        : TabPanel(frame), loader(std::move(credentials)) {}

    CapturesLoader loader;
};

}  // namespace tervix::app
