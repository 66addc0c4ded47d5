/*
 * Draws a flat, pointing-hand button as its title alone, centred on one line in the tint colour,
 * at half the tint's alpha while held down.
 */
#include "App/Window/Controls/TextButton.h"

#include <QPainter>

namespace tervix::app {

TextButton::TextButton(const QString& title, const QColor& tint, int pixelSize, QWidget* parent)
    : QPushButton(title, parent), tint_(tint) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    QFont titleFont = font();
    titleFont.setPixelSize(pixelSize);
    setFont(titleFont);
}

QSize TextButton::sizeHint() const {
    // The width is the title's advance plus 4 pixels of slack; the height stays the stock
    // button's.
    return {fontMetrics().horizontalAdvance(text()) + 4, QPushButton::sizeHint().height()};
}

void TextButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Pressed, the title dims as a borderless button's does.
    painter.setPen(isDown() ? QColor(tint_.red(), tint_.green(), tint_.blue(), tint_.alpha() / 2) : tint_);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

}  // namespace tervix::app
