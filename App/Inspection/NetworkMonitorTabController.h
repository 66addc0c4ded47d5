#pragma once

#include <QRect>

#include "App/Window/TabPanel.h"

namespace tervix::app {

// The Network tab: its panel until the tab's contents are built.
class NetworkMonitorTabController : public TabPanel {
public:
    explicit NetworkMonitorTabController(const QRect& frame) : TabPanel(frame) {}
};

}  // namespace tervix::app
