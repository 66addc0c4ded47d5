/*
 * Refreshes once at the start, then re-arms refreshTimer for later refreshes.
 */
#include "App/Window/ActivityTabController.h"

namespace tervix::app {

void ActivityTabController::startRefreshing() {
    refresh();
    replaceTimer(refreshTimer, kRefreshInterval, [this] { refresh(); });
}

}  // namespace tervix::app
