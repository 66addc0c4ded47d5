/*
 * Assembles the Hooks tab: a model rooted at the home directory, and a view that fills the panel
 * edge to edge. reload() asks for a first read at once, and start() then re-reads each
 * kRefreshInterval whenever no read is under way.
 */
#include "App/Tabs/Hooks/HooksInspectorTabController.h"

#include <QVBoxLayout>
#include <utility>

#include "Platform/Paths/Paths.h"

namespace tervix::app {

HooksInspectorTabController::HooksInspectorTabController(const QRect& frame,
                                                         std::shared_ptr<platform::DispatchQueue> queue)
    : TabPanel(frame), model(platform::paths::homeDirectory(), std::move(queue)), view(nullptr) {
    view = new HooksInspectorView(model, panel);
    auto* fill = new QVBoxLayout(panel);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(view);
    model.reload();
    model.start();
}

}  // namespace tervix::app
