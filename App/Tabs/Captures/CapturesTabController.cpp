/*
 * Builds the Captures tab: its loader, and a view over that loader filling the tab's panel edge to
 * edge.
 */
#include "App/Tabs/Captures/CapturesTabController.h"

#include <QVBoxLayout>
#include <utility>

namespace tervix::app {

// `loader` is declared before `view`, so it already exists when the view is given it.
CapturesTabController::CapturesTabController(const QRect& frame, CapturesLoader::Credentials credentials,
                                             CapturesSources sources)
    : TabPanel(frame), loader(std::move(credentials), std::move(sources)), view(new CapturesTabView(loader, panel)) {
    auto* fill = new QVBoxLayout(panel);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(view);
}

}  // namespace tervix::app
