/*
 * Gives the status item the logo.png in the resources directory, or a shield symbol when there is
 * no directory or setImage fails, then a tool tip and the click action.
 */
#include "App/Window/MenuBarItem.h"

namespace tervix::app {

void configureStatusItem(platform::StatusItem& item, const std::optional<std::string>& resourcesDirectory,
                         std::function<void()> openFromMenu) {
    if (!resourcesDirectory || !item.setImage(*resourcesDirectory + "/logo.png"))
        item.setSymbol("shield.lefthalf.filled", "Tervix");
    item.setToolTip("Open Tervix");
    item.setAction(std::move(openFromMenu));
}

}  // namespace tervix::app
