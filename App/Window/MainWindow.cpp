#include "App/Window/MainWindow.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPalette>
#include <QScreen>
#include <QWindow>

#include "App/Globals.h"
#include "App/Window/Palette.h"
#include "App/Window/ShellLayout.h"

namespace tervix::app {

namespace {

// Without a visible title bar the window is dragged by its background: a press that no control
// takes starts the desktop's own move.
class MainWindow : public QWidget {
protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && windowHandle() && windowHandle()->startSystemMove()) {
            event->accept();
            return;
        }
        QWidget::mousePressEvent(event);
    }
};

QPalette darkPalette() {
    QPalette palette;
    const QColor background = toQColor(kBg);
    const QColor text = toQColor(kText);
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::Base, background.lighter(130));
    palette.setColor(QPalette::AlternateBase, background.lighter(150));
    palette.setColor(QPalette::Button, background.lighter(150));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(role, text);
    palette.setColor(QPalette::PlaceholderText, toQColor(kMuted));
    palette.setColor(QPalette::Highlight, toQColor(kAccent));
    palette.setColor(QPalette::HighlightedText, Qt::black);
    return palette;
}

}  // namespace

std::unique_ptr<QWidget> createMainWindow() {
    std::unique_ptr<QWidget> window = std::make_unique<MainWindow>();
    window->setFixedSize(kWindowWidth, kWindowHeight);
    window->setWindowTitle(QString());
    window->setPalette(darkPalette());
    window->setAutoFillBackground(true);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    return window;
}

void bringToFront(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
}

}  // namespace tervix::app
