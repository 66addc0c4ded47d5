#include "App/Window/MainWindow.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

#include "App/Globals.h"
#include "App/Window/Palette.h"
#include "App/Window/ShellLayout.h"

namespace tervix::app {

namespace {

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
    auto window = std::make_unique<QWidget>();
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
