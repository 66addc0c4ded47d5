/*
 * Draws one tab as a centred label whose tone follows selection and hover, with an accent line
 * along the bottom when selected and a ring while focused. A left press, or Space, Return or
 * Enter, calls the action with the button; Left and Right call the step with -1 or +1. The owner
 * sets isSelected, which this code only reads.
 */
#include "App/Window/TabButton.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <utility>

#include "App/Theme/Palette.h"

namespace tervix::app {

namespace {

constexpr double kFocusRingAlpha = 0.7;
constexpr double kFocusRingWidth = 1.5;

// A muted tone, or any value outside the three, ends on the muted colour.
QColor labelColour(LabelTone tone) {
    switch (tone) {
        case LabelTone::accent:
            return toQColor(kAccent);
        case LabelTone::text:
            return toQColor(kText);
        case LabelTone::muted:
            break;
    }
    return toQColor(kMuted);
}

}  // namespace

TabButton::TabButton(std::string title_, int index_, Action action, Step step)
    : index(index_),
      title(std::move(title_)),
      label(new QLabel(QString::fromStdString(title), this)),
      action_(std::move(action)),
      step_(std::move(step)) {
    setFocusPolicy(Qt::StrongFocus);
    QFont font = label->font();
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setAttribute(Qt::WA_TranslucentBackground);
    setLabelTone(LabelTone::muted);
}

void TabButton::setLabelTone(LabelTone tone) {
    setLabelColour(label, labelColour(tone));
}

void TabButton::resizeEvent(QResizeEvent*) {
    // Bottom-up (0, 4) with height h-8 comes out top-down at y 4 as well: a 30-high tab gets its
    // label from 4 to 26, clear of the accent line on rows 28 and 29.
    const Frame frame = toQtFrame({0, 4, width(), height() - 8}, height());
    label->setGeometry(frame.x, frame.y, frame.width, frame.height);
}

void TabButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (isSelected) {
        const Frame line = toQtFrame({0, 0, width(), 2}, height());
        painter.fillRect(line.x, line.y, line.width, line.height, toQColor(kAccent));
    }
    // Where Tab and the arrows left the keyboard: a ring round the title, clear of the accent
    // line, so a focused tab shows whether or not it is the selected one.
    if (hasFocus()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(toQColor(kAccent, kFocusRingAlpha), kFocusRingWidth));
        painter.setBrush(Qt::NoBrush);
        // In a 64 by 30 tab the ring spans x 1.5 to 62.5 and y 2.5 to 23.5, above the accent line.
        painter.drawRoundedRect(QRectF(1.5, 2.5, width() - 3, height() - 9), 6, 6);
    }
}

void TabButton::mousePressEvent(QMouseEvent* event) {
    // Other buttons go to QWidget's own handling; a left press acts at once, without waiting for
    // the release.
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    if (action_) action_(*this);
}

void TabButton::enterEvent(QEnterEvent*) {
    isHovering = true;
    // A selected tab keeps its accent tone; only the hover flag changes.
    if (!isSelected) setLabelTone(LabelTone::text);
}

void TabButton::leaveEvent(QEvent*) {
    isHovering = false;
    if (!isSelected) setLabelTone(LabelTone::muted);
}

void TabButton::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (action_) action_(*this);
            return;
        case Qt::Key_Left:
        case Qt::Key_Right:
            if (step_) step_(*this, event->key() == Qt::Key_Left ? -1 : 1);
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

}  // namespace tervix::app
