#pragma once

#include <QRect>

#include "App/Window/TabPanel.h"

namespace tervix::app {

// The Guard tab: its panel until the tab's contents are built.
class GuardTabController : public TabPanel {
public:
    explicit GuardTabController(const QRect& frame) : TabPanel(frame) {}
};

}  // namespace tervix::app
