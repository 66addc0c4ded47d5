#include "App/Window/Controls/ElidingLabel.h"

#include <QPainter>
#include <QTextDocument>

#include "Platform/Qt/QtText.h"

namespace tervix::app {

ElidingLabel::ElidingLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setText(text);
}

void ElidingLabel::setText(const QString& text) {
    QLabel::setText(text);
    // As written: a tool tip would read markup in a server's or a file's text as rich text.
    setToolTip(text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
}

void ElidingLabel::setElideMode(Qt::TextElideMode mode) {
    mode_ = mode;
    update();
}

QString ElidingLabel::shownText() const {
    return fontMetrics().elidedText(platform::qt::oneLine(text()), mode_, contentsRect().width());
}

void ElidingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(font());
    painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, shownText());
}

}  // namespace tervix::app
