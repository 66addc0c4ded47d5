#pragma once

#include <QScrollArea>

namespace tervix::app {

// A borderless, see-through scroll area that only ever scrolls up and down; its scroller
// shows only when the contents are taller than the area.
class VerticalScrollArea : public QScrollArea {
public:
    explicit VerticalScrollArea(QWidget* parent = nullptr) : QScrollArea(parent) {
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(false);
        setAutoFillBackground(false);
        viewport()->setAutoFillBackground(false);
    }
};

}  // namespace tervix::app
