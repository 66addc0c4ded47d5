#pragma once

#include <QRect>

#include "App/Tabs/Hooks/HooksInspectorView.h"
#include "App/Tabs/Hooks/HooksModel.h"
#include "App/Window/TabPanel.h"

namespace tervix::app {

// The Hooks tab: its panel and the model, which reads the three hooks files from construction
// on, whether the tab is shown or not.
class HooksInspectorTabController : public TabPanel {
public:
    explicit HooksInspectorTabController(const QRect& frame);

    HooksModel model;
    HooksInspectorView* view;
};

}  // namespace tervix::app
