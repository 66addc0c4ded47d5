#pragma once

#include <QRect>

#include "App/Window/TabPanel.h"

namespace tervix::app {

// The Hooks tab: its panel until the tab's contents are built.
class HooksInspectorTabController : public TabPanel {
public:
    explicit HooksInspectorTabController(const QRect& frame) : TabPanel(frame) {}
};

}  // namespace tervix::app
