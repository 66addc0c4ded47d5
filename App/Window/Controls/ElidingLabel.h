#pragma once

#include <QLabel>

namespace tervix::app {

// A one-line label that cuts a text too long for it at the tail with an ellipsis; text()
// keeps the whole text.
class ElidingLabel : public QLabel {
public:
    using QLabel::QLabel;

    [[nodiscard]] QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tervix::app
