/*
 * Paints a rounded rectangle in its fill colour and, when the border width is positive, strokes
 * the same path; setFillColor only schedules a repaint.
 */
#include "App/Window/Controls/RoundedBox.h"

#include <QPainter>
#include <QPainterPath>

namespace tervix::app {

RoundedBox::RoundedBox(QWidget* parent, QColor fill, QColor border, double borderWidth, double cornerRadius)
    : QWidget(parent), fill_(fill), border_(border), borderWidth_(borderWidth), cornerRadius_(cornerRadius) {}

void RoundedBox::setFillColor(const QColor& fill) {
    fill_ = fill;
    update();
}

void RoundedBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The border is drawn inside the bounds, as a layer's border is.
    const double inset = borderWidth_ / 2;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    QPainterPath path;
    // A width-2 border on radius 10 gives an inset of 1 and a radius of 9, which keeps the
    // stroke's outer curve at radius 10.
    path.addRoundedRect(box, cornerRadius_ - inset, cornerRadius_ - inset);
    painter.fillPath(path, fill_);
    if (borderWidth_ > 0) painter.strokePath(path, QPen(border_, borderWidth_));
}

}  // namespace tervix::app
