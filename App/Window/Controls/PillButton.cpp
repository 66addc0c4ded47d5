/*
 * Paints a QPushButton as a fully rounded pill, filled in one colour with its title centred. The
 * setters and the enter and leave handlers store their state and call update(), so each change
 * repaints. backgroundColor picks the fill from the enabled and hover state.
 */
#include "App/Window/Controls/PillButton.h"

#include <QPainter>
#include <QPainterPath>

#include "App/Common/Globals.h"
#include "App/Theme/Palette.h"

namespace tervix::app {

PillButton::PillButton(const QString& title, QWidget* parent)
    : QPushButton(title, parent), pillColor_(toQColor(kAccent)) {
    setFlat(true);
}

void PillButton::setPillColor(const QColor& colour) {
    pillColor_ = colour;
    update();
}

void PillButton::setPillTextColor(const QColor& colour) {
    pillTextColor_ = colour;
    update();
}

QColor PillButton::backgroundColor() const {
    // A disabled button ignores its pill colour.
    if (!isEnabled()) return toQColor(white(0.3, 1));
    QColor colour = pillColor_;
    // Hovering scales the alpha, so an opaque pill at 1.0 becomes 0.85.
    if (isHovering_) colour.setAlphaF(colour.alphaF() * 0.85F);
    return colour;
}

QFont PillButton::titleFont() const {
    // A font set on the button wins; otherwise semibold 13.
    if (testAttribute(Qt::WA_SetFont)) return font();
    // Starts from the button's inherited font, so the family is kept and only the size and weight
    // change.
    QFont semibold = font();
    semibold.setPixelSize(13);
    semibold.setWeight(QFont::DemiBold);
    return semibold;
}

void PillButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half the height makes both ends semicircles: a 28-pixel-high button gets a radius of 14.
    const double radius = height() / 2.0;
    QPainterPath pill;
    pill.addRoundedRect(QRectF(rect()), radius, radius);
    painter.fillPath(pill, backgroundColor());
    painter.setPen(pillTextColor_);
    painter.setFont(titleFont());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

void PillButton::enterEvent(QEnterEvent* event) {
    isHovering_ = true;
    update();
    // Passed on to the base class so QPushButton's own hover handling still runs.
    QPushButton::enterEvent(event);
}

void PillButton::leaveEvent(QEvent* event) {
    isHovering_ = false;
    update();
    QPushButton::leaveEvent(event);
}

}  // namespace tervix::app
