#include "App/Tabs/Hooks/HooksInspectorTabController.h"

#include <QVBoxLayout>

#include "Platform/Paths/Paths.h"

namespace tervix::app {

HooksInspectorTabController::HooksInspectorTabController(const QRect& frame)
    : TabPanel(frame), model(platform::paths::homeDirectory()), view(nullptr) {
    view = new HooksInspectorView(model, panel);
    auto* fill = new QVBoxLayout(panel);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(view);
    model.reload();
    model.start();
}

}  // namespace tervix::app
