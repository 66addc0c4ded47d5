/*
 * Builds the one fixed-size window, centred on the primary screen's usable area and painted from a
 * dark palette, and lets a left press on its bare background start the window system's move. The
 * palette gives each colour role the same value in all three groups, then dims the Disabled ones;
 * bringToFront shows, raises and activates the window.
 */
#include "App/Window/MainWindow.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPalette>
#include <QScreen>
#include <QWindow>

#include "App/Common/Globals.h"
#include "App/Theme/Palette.h"
#include "App/Window/ShellLayout.h"

namespace tervix::app {

namespace {

// Without a visible title bar the window is dragged by its background: a press that no control
// takes starts the desktop's own move.
class MainWindow : public QWidget {
protected:
    // A left press that reached the window itself starts a system move; if there is no native
    // window yet or the platform refuses the move, the press goes on to QWidget's own handling.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && windowHandle() && windowHandle()->startSystemMove()) {
            event->accept();
            return;
        }
        QWidget::mousePressEvent(event);
    }
};

}  // namespace

std::unique_ptr<QWidget> createMainWindow() {
    std::unique_ptr<QWidget> window = std::make_unique<MainWindow>();
    window->setFixedSize(kWindowWidth, kWindowHeight);
    window->setWindowTitle(QString());
    window->setPalette(applicationPalette());
    window->setAutoFillBackground(true);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // The frame's centre is put on the available area's centre: a 560 by 740 frame on a 1440
        // by 875 area starting at the origin gets its top left near (440, 68).
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    return window;
}

QPalette applicationPalette() {
    QPalette palette;
    const QColor background = toQColor(kBg);
    // lighter(130) raises the HSV value by 30%, so a background of value 100 gives fields of value
    // 130.
    const QColor field = background.lighter(130);
    const QColor text = toQColor(kText);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, background);
        palette.setColor(group, QPalette::Base, field);
        palette.setColor(group, QPalette::AlternateBase, background.lighter(150));
        palette.setColor(group, QPalette::Button, background.lighter(150));
        for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::BrightText})
            palette.setColor(group, role, text);
        // Lighter than any field it is drawn on, and still plainly not typed text.
        palette.setColor(group, QPalette::PlaceholderText, toQColor(kMuted));
        palette.setColor(group, QPalette::Highlight, toQColor(kAccent));
        palette.setColor(group, QPalette::HighlightedText, Qt::black);
        palette.setColor(group, QPalette::ToolTipBase, background.lighter(170));
        palette.setColor(group, QPalette::ToolTipText, text);
        palette.setColor(group, QPalette::Link, toQColor(kAccent));
        for (const auto role : {QPalette::Light, QPalette::Midlight})
            palette.setColor(group, role, background.lighter(200));
        for (const auto role : {QPalette::Mid, QPalette::Dark, QPalette::Shadow})
            palette.setColor(group, role, background.darker(150));
    }
    // A control that cannot be used says so: dim text on a flatter face.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, toQColor(kDim));
    // These lines run after the loop, so they replace the Disabled button and field faces it set;
    // 115 and 110 sit between the background and the enabled faces of 150 and 130.
    palette.setColor(QPalette::Disabled, QPalette::Button, background.lighter(115));
    palette.setColor(QPalette::Disabled, QPalette::Base, background.lighter(110));
    return palette;
}

void bringToFront(QWidget& window) {
    // The window is shown first, so a hidden window is visible before it is raised and activated.
    window.show();
    window.raise();
    window.activateWindow();
}

}  // namespace tervix::app
