#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "App/Theme/Palette.h"
#include "App/Window/ShellLayout.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/TempDir.h"

namespace tervix::app {

// One application object for every view test, made on first use, off screen unless the run asks
// for a platform. Its font and settings caches go to a temporary folder, never to the real home
// folder.
inline QApplication& qtApp() {
    static testing::TempDir caches;
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        setenv("XDG_CACHE_HOME", (caches / "cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (caches / "config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", caches.path().c_str(), 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// The widget as drawn, kept below the build folder for a person to look at.
inline QImage screenshot(QWidget& widget, const std::string& name) {
    QImage image = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::filesystem::create_directories((tervix::testing::artefactDir() + "/window"));
    image.save(QString::fromStdString((tervix::testing::artefactDir() + "/window/") + name + ".png"));
    return image;
}

// A tab's panel as the window shows it: 560 by 620 on the window's background.
inline void showPanel(QWidget& panel) {
    panel.resize(560, 620);
    panel.setAutoFillBackground(true);
    QPalette palette = panel.palette();
    palette.setColor(QPalette::Window, toQColor(kBg));
    panel.setPalette(palette);
    panel.show();
}

// A widget's frame in its parent.
inline Frame frameOf(const QWidget* widget) {
    const QRect r = widget->geometry();
    return {r.x(), r.y(), r.width(), r.height()};
}

// The first widget of type T below `parent`, shown with it, whose text is `text`.
template <typename T>
T* withText(QWidget& parent, std::string_view text) {
    for (T* widget : parent.findChildren<T*>())
        if (widget->isVisibleTo(&parent) && widget->text() == QString::fromUtf8(text.data(), text.size()))
            return widget;
    return nullptr;
}

// Checks that `label` shows its text as written, markup from outside included: as plain text,
// as wide as its widest line with the tags in it, where rendered markup would drop them.
inline void expectShownAsWritten(const QLabel& label) {
    EXPECT_EQ(label.textFormat(), Qt::PlainText) << label.text().toStdString();
    int widest = 0;
    for (const QString& line : label.text().split('\n'))
        widest = std::max(widest, QFontMetrics(label.font()).horizontalAdvance(line));
    EXPECT_GE(label.sizeHint().width(), widest) << label.text().toStdString();
}

// The same for the label below `root` whose text holds `fragment`; every other label shown
// below `root` takes its text as plain text too.
inline void expectShownAsWritten(QWidget& root, const QString& fragment) {
    QLabel* holder = nullptr;
    for (QLabel* label : root.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&root)) continue;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        if (label->text().contains(fragment)) holder = label;
    }
    ASSERT_NE(holder, nullptr) << fragment.toStdString();
    expectShownAsWritten(*holder);
}

// Whether two colours agree within a few steps per channel (antialiasing, rounding).
inline bool near(const QColor& a, const QColor& b, int tolerance = 4) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// `over` with alpha `alpha` composed on an opaque `under`.
inline QColor blend(const QColor& over, double alpha, const QColor& under) {
    auto mix = [&](int top, int bottom) { return static_cast<int>(top * alpha + bottom * (1 - alpha) + 0.5); };
    return {mix(over.red(), under.red()), mix(over.green(), under.green()), mix(over.blue(), under.blue())};
}

}  // namespace tervix::app
