#pragma once

#include <QLabel>
#include <QWidget>
#include <functional>
#include <string>

#include "App/Window/ShellLayout.h"

namespace tervix::app {

// One tab of the strip: a centred label, an accent line along the bottom edge when selected,
// a lighter label while the pointer is over an unselected tab, and a ring round the label while
// it has the keyboard focus.
class TabButton : public QWidget {
public:
    // Called with the button on a click; the caller holds whatever it acts on weakly.
    using Action = std::function<void(TabButton&)>;
    // Called with the button and -1 or +1 for the Left and Right arrows while it has focus.
    using Step = std::function<void(TabButton&, int)>;

    // Reached with Tab; Space or Return acts as a click.
    TabButton(std::string title, int index, Action action, Step step = {});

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
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Action action_;
    Step step_;
};

}  // namespace tervix::app
