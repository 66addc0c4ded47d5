/*
 * Builds a hidden panel with no parent; the guarded pointer reads null once the panel is destroyed
 * elsewhere.
 */
#include "App/Window/TabPanel.h"

namespace tervix::app {

TabPanel::TabPanel(const QRect& frame) : panel(new QWidget) {
    panel->setGeometry(frame);
    panel->hide();
}

TabPanel::~TabPanel() {
    delete panel.data();
}

}  // namespace tervix::app
