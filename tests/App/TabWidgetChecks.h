#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStringList>
#include <QWidget>
#include <vector>

#include "App/Tabs/Kit/TabKit.h"
#include "tests/App/QtTestSupport.h"

namespace tervix::app {

// The texts of the labels a person sees below `root`, the whole text of shortened ones, each
// label checked to show plain text: markup in a value must show as written.
inline QStringList shownTexts(QWidget& root) {
    QStringList out;
    for (QLabel* label : root.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&root)) continue;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        const auto* elided = dynamic_cast<tabkit::ElidedLabel*>(label);
        out << (elided ? elided->fullText() : label->text());
    }
    return out;
}

// The status dots below `root`, in creation order (the tab kit's widgets carry no meta-object
// of their own, so findChildren cannot tell them apart).
inline std::vector<tabkit::StatusDot*> dotsIn(QWidget& root) {
    std::vector<tabkit::StatusDot*> out;
    for (QWidget* widget : root.findChildren<QWidget*>())
        if (auto* dot = dynamic_cast<tabkit::StatusDot*>(widget)) out.push_back(dot);
    return out;
}

// The dot as drawn in `image` (a grab of `root`): its centre is its colour laid over what lies
// just left of the dot.
inline void expectDotDrawn(QWidget& root, const QImage& image, const tabkit::StatusDot& dot) {
    const QPoint origin = dot.mapTo(&root, QPoint(0, 0));
    const QPoint centre = origin + QPoint(dot.width() / 2, dot.height() / 2);
    const QColor under = image.pixelColor(origin.x() - 3, centre.y());
    QColor opaque = dot.colour();
    opaque.setAlphaF(1);
    const QColor expected = blend(opaque, dot.colour().alphaF(), under);
    EXPECT_TRUE(near(image.pixelColor(centre), expected, 8))
        << image.pixelColor(centre).name().toStdString() << " drawn, " << expected.name().toStdString() << " wanted";
}

// Every label, button and field shown below `panel` lies within its width, and shows its text
// whole, shortened with an ellipsis, or wrapped between words that each fit: nothing runs off
// the window or is cut off at a column's edge. `panel` is laid out as shown.
inline void expectWithinWidth(QWidget& panel) {
    QApplication::processEvents();
    for (QWidget* widget : panel.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&panel)) continue;
        auto* label = qobject_cast<QLabel*>(widget);
        auto* button = qobject_cast<QAbstractButton*>(widget);
        if (!label && !button && !qobject_cast<QLineEdit*>(widget)) continue;
        const QString name = label ? label->text() : button ? button->text() : widget->objectName();
        const int left = widget->mapTo(&panel, QPoint(0, 0)).x();
        EXPECT_GE(left, 0) << name.toStdString();
        EXPECT_LE(left + widget->width(), panel.width()) << name.toStdString() << " ends at " << left + widget->width();
        if (button) {
            EXPECT_LE(button->sizeHint().width(), button->width()) << name.toStdString() << " is cut";
        }
        if (!label || label->text().isEmpty()) continue;
        const QFontMetrics metrics(label->font());
        const int room = label->contentsRect().width();
        if (const auto* wrapped = dynamic_cast<tabkit::WrappedLabel*>(label)) {
            EXPECT_FALSE(wrapped->shownLines().isEmpty()) << name.toStdString();
            for (const QString& line : wrapped->shownLines())
                EXPECT_LE(metrics.horizontalAdvance(line), room) << name.toStdString() << ": " << line.toStdString();
            EXPECT_GE(wrapped->height(), wrapped->heightForWidth(wrapped->width())) << name.toStdString();
            continue;
        }
        QStringList pieces = label->wordWrap() ? label->text().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts)
                                               : label->text().split('\n');
        for (const QString& piece : pieces)
            EXPECT_LE(metrics.horizontalAdvance(piece), room)
                << name.toStdString() << ": \"" << piece.toStdString() << "\" is cut at " << room;
    }
}

}  // namespace tervix::app
