/*
 * Builds the Catalog tab: a watcher that checks the shared catalog.json every five seconds, a
 * model over it, and a view that fills the panel with no margins. Return and Enter each get a
 * window-wide shortcut that fetches from the cloud. The fetch action calls the syncer's syncOnce
 * only while some other owner still holds the syncer.
 */
#include "App/Tabs/Catalog/CatalogTabController.h"

#include <QShortcut>
#include <QVBoxLayout>

#include "App/Provisioning/CatalogSyncer.h"
#include "Platform/Paths/Paths.h"

namespace tervix::app {

using namespace std::chrono_literals;

CatalogTabController::CatalogTabController(const QRect& frame, const std::shared_ptr<CatalogSyncer>& syncer)
    : TabPanel(frame),
      watcher(WatchedFile(platform::paths::hostPath(kCatalogFilePath), FilePlace::sharedState), 5s, "catalog.json"),
      model(watcher,
            [weak = std::weak_ptr<CatalogSyncer>(syncer)] {
                // Once the syncer is gone, the lock fails and a fetch does nothing.
                if (auto strong = weak.lock()) strong->syncOnce();
            }),
      view(nullptr) {
    watcher.start();
    view = new CatalogTabView(model, panel);
    auto* fill = new QVBoxLayout(panel);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(view);
    // Return is the window's default action only while this tab is the one shown.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // One shortcut per key, each parented to the panel, so the panel owns both.
        auto* shortcut = new QShortcut(QKeySequence(key), panel, nullptr, nullptr, Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, panel, [this] {
            if (panel->isVisible()) model.fetch();
        });
    }
}

}  // namespace tervix::app
