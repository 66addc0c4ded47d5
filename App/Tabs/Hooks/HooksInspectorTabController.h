#pragma once

#include <QRect>
#include <memory>

#include "App/Tabs/Hooks/HooksInspectorView.h"
#include "App/Tabs/Hooks/HooksModel.h"
#include "App/Window/TabPanel.h"

namespace tervix::app {

// The Hooks tab: its panel and the model, which reads the three hooks files from construction
// on, whether the tab is shown or not.
class HooksInspectorTabController : public TabPanel {
public:
    // `queue`: where the model reads the files (empty: a serial queue of its own).
    explicit HooksInspectorTabController(const QRect& frame, std::shared_ptr<platform::DispatchQueue> queue = {});

    HooksModel model;
    HooksInspectorView* view;
};

}  // namespace tervix::app
