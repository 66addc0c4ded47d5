#pragma once

#include <QRect>
#include <memory>

#include "App/Tabs/Catalog/CatalogTabModel.h"
#include "App/Tabs/Catalog/CatalogTabView.h"
#include "App/Tabs/Kit/FileWatcher.h"
#include "App/Window/TabPanel.h"

namespace tervix::app {

class CatalogSyncer;

// The Catalog tab: its panel and the catalog file's watcher. "Fetch from cloud" reaches the
// window's syncer through a weak reference, so the tab never keeps it alive.
class CatalogTabController : public TabPanel {
public:
    CatalogTabController(const QRect& frame, const std::shared_ptr<CatalogSyncer>& syncer);

    FileWatcher<LocalCatalogFile> watcher;
    CatalogTabModel model;
    CatalogTabView* view;
};

}  // namespace tervix::app
