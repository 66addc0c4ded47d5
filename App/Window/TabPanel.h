#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

namespace tervix::app {

// The panel an inspection tab draws into, hidden until its tab is chosen. The window adopts
// it as a child; whichever of the two goes first takes the panel with it.
class TabPanel {
public:
    explicit TabPanel(const QRect& frame);
    ~TabPanel();
    TabPanel(const TabPanel&) = delete;
    TabPanel& operator=(const TabPanel&) = delete;

    const QPointer<QWidget> panel;
};

}  // namespace tervix::app
