#pragma once

#include <QRect>
#include <memory>

#include "App/Window/TabPanel.h"

namespace tervix::app {

class CatalogSyncer;

// The Catalog tab: its panel, and the window's own syncer for the tab's "sync now".
class CatalogTabController : public TabPanel {
public:
    CatalogTabController(const QRect& frame, std::shared_ptr<CatalogSyncer> syncer)
        : TabPanel(frame), syncer(std::move(syncer)) {}

    const std::shared_ptr<CatalogSyncer> syncer;
};

}  // namespace tervix::app
