/*
 * Builds the Guard tab. It sets up a decoded watcher and a raw watcher on the same shared policy
 * file, and a decoded watcher on guard-effective.json in the user's home folder. The model reads
 * all three, and the view fills the panel with no margins.
 */
#include "App/Tabs/Guard/GuardTabController.h"

#include <QVBoxLayout>

#include "Platform/Paths/Paths.h"

namespace tervix::app {

using namespace std::chrono_literals;

GuardTabController::GuardTabController(const QRect& frame)
    : TabPanel(frame),
      watcher(WatchedFile(platform::paths::hostPath(kGuardPolicyPath), FilePlace::sharedState), 2s, "policy.json"),
      rawWatcher(WatchedFile(platform::paths::hostPath(kGuardPolicyPath), FilePlace::sharedState)),
      effectiveWatcher(
          WatchedFile(platform::paths::join(platform::paths::homeDirectory(), ".tervix/guard-effective.json"),
                      FilePlace::userFolder),
          5s, "guard-effective.json"),
      model(watcher, rawWatcher, effectiveWatcher),
      view(nullptr) {
    // All three watchers start here, before the view reads the model.
    watcher.start();
    rawWatcher.start();
    effectiveWatcher.start();
    view = new GuardTabView(model, panel);
    auto* fill = new QVBoxLayout(panel);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(view);
}

}  // namespace tervix::app
