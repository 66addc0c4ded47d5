#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStringList>
#include <QWidget>
#include <algorithm>
#include <utility>
#include <vector>

#include "App/Tabs/Kit/TabKit.h"
#include "App/Window/Controls/ElidingLabel.h"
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

// The whole text of a label that may show it shortened.
inline QString wholeText(const QLabel& label) {
    if (const auto* elided = dynamic_cast<const tabkit::ElidedLabel*>(&label)) return elided->fullText();
    if (const auto* pill = dynamic_cast<const tabkit::CapsulePill*>(&label)) return pill->fullText();
    return label.text();
}

// The horizontal span of `panel` that a person sees of `widget`: the panel's own, narrowed to the
// viewport of every scroll area the widget sits in.
inline std::pair<int, int> seenSpan(QWidget& panel, QWidget& widget) {
    int left = 0;
    int right = panel.width();
    for (QWidget* up = widget.parentWidget(); up != nullptr && up != &panel; up = up->parentWidget()) {
        const auto* area = qobject_cast<QAbstractScrollArea*>(up->parentWidget());
        if (area == nullptr || area->viewport() != up) continue;
        const int at = up->mapTo(&panel, QPoint(0, 0)).x();
        left = std::max(left, at);
        right = std::min(right, at + up->width());
    }
    return {left, right};
}

// Every label, button and field shown below `panel` lies within what a person sees of it (the
// panel, and the viewport of any scroll area it sits in), and shows its text whole, shortened
// with an ellipsis to at least a few of its characters, or wrapped between words that each fit:
// nothing runs off the window, is cut off at a column's edge or squeezed to nothing. `panel` is
// laid out as shown.
inline void expectWithinWidth(QWidget& panel) {
    QApplication::processEvents();
    constexpr int kFewestShown = 6;
    for (QWidget* widget : panel.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&panel)) continue;
        auto* label = qobject_cast<QLabel*>(widget);
        auto* button = qobject_cast<QAbstractButton*>(widget);
        if (!label && !button && !qobject_cast<QLineEdit*>(widget)) continue;
        const QString name = label ? wholeText(*label) : button ? button->text() : widget->objectName();
        const int left = widget->mapTo(&panel, QPoint(0, 0)).x();
        const auto [seenLeft, seenRight] = seenSpan(panel, *widget);
        EXPECT_GE(left, seenLeft) << name.toStdString();
        EXPECT_LE(left + widget->width(), seenRight)
            << name.toStdString() << " ends at " << left + widget->width() << ", past " << seenRight;
        if (button) {
            EXPECT_LE(button->sizeHint().width(), button->width()) << name.toStdString() << " is cut";
        }
        if (!label || name.isEmpty()) continue;
        EXPECT_GT(label->width(), 0) << name.toStdString() << " is squeezed to nothing";
        // A label that cuts its text as it paints keeps the whole text as its own.
        const auto* eliding = dynamic_cast<const ElidingLabel*>(label);
        const QString shown = eliding ? eliding->shownText() : label->text();
        if (shown != name) {
            const qsizetype kept = shown.size() - shown.count(QChar(0x2026));
            EXPECT_GE(kept, std::min<qsizetype>(name.size(), kFewestShown))
                << name.toStdString() << " shows only \"" << shown.toStdString() << "\"";
            EXPECT_FALSE(label->toolTip().isEmpty()) << name.toStdString() << " is cut without a tool tip";
        }
        // A one-line label or pill shows a line break in its text as a mark, never as a second line.
        const bool oneLine = dynamic_cast<const tabkit::ElidedLabel*>(label) ||
                             dynamic_cast<const tabkit::CapsulePill*>(label) || eliding;
        if (oneLine) {
            EXPECT_FALSE(shown.contains(QRegularExpression("[\\n\\r\\v\\f\\x{85}\\x{2028}\\x{2029}]")))
                << name.toStdString() << " shows a line break";
        }
        if (const auto* pill = dynamic_cast<const tabkit::CapsulePill*>(label)) {
            EXPECT_LT(pill->height(), 2 * QFontMetrics(pill->font()).lineSpacing())
                << name.toStdString() << " grows past one line";
        }
        const QFontMetrics metrics(label->font());
        const int room = label->contentsRect().width();
        if (const auto* wrapped = dynamic_cast<tabkit::WrappedLabel*>(label)) {
            EXPECT_FALSE(wrapped->shownLines().isEmpty()) << name.toStdString();
            for (const QString& line : wrapped->shownLines())
                EXPECT_LE(metrics.horizontalAdvance(line), room) << name.toStdString() << ": " << line.toStdString();
            EXPECT_GE(wrapped->height(), wrapped->heightForWidth(wrapped->width())) << name.toStdString();
            continue;
        }
        QStringList pieces =
            label->wordWrap() ? shown.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts) : shown.split('\n');
        for (const QString& piece : pieces)
            EXPECT_LE(metrics.horizontalAdvance(piece), room)
                << name.toStdString() << ": \"" << piece.toStdString() << "\" is cut at " << room;
    }
}

}  // namespace tervix::app
