#pragma once

#include <QWidget>

namespace tervix::app {

// A view whose y axis runs down from the top: every widget already works that way, so it is a
// plain widget, named for the places (scroll views' contents) that ask for one.
class FlippedView : public QWidget {
public:
    using QWidget::QWidget;
};

}  // namespace tervix::app
