#pragma once

#include <QWidget>

namespace tervix::app {

// Takes every direct child out of `view` before a tab draws itself again. A button among them
// may be the one whose click got us here: its deletion waits until that click is over.
inline void removeAllSubviews(QWidget* view) {
    for (QWidget* child : view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->setParent(nullptr);
        child->deleteLater();
    }
}

}  // namespace tervix::app
