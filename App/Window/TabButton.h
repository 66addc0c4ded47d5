#pragma once

#include <QLabel>
#include <QWidget>
#include <functional>
#include <string>

#include "App/Window/ShellLayout.h"

namespace tervix::app {

// One tab of the strip: a centred label, an accent line along the bottom edge when selected,
// and a lighter label while the pointer is over an unselected tab.
class TabButton : public QWidget {
public:
    // Called with the button on a click; the caller holds whatever it acts on weakly.
    using Action = std::function<void(TabButton&)>;

    TabButton(std::string title, int index, Action action);

    const int index;
    const std::string title;
    bool isSelected = false;
    bool isHovering = false;
    QLabel* const label;

    void setLabelTone(LabelTone tone);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Action action_;
};

}  // namespace tervix::app
