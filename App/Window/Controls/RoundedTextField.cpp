#include "App/Window/Controls/RoundedTextField.h"

#include <algorithm>

#include "App/Common/Globals.h"
#include "App/Theme/Palette.h"

namespace tervix::app {

namespace {

QString rgba(const QColor& colour) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

}  // namespace

RoundedTextField::RoundedTextField(QWidget* parent) : QLineEdit(parent) {
    // One rule for every state: a focused field keeps the same border, so no ring appears.
    // The padding keeps typed text off the rounded border.
    setStyleSheet(QStringLiteral("QLineEdit { background-color: %1; border: 1px solid %2; border-radius: 8px; "
                                 "padding: 0 %3px; }")
                      .arg(rgba(toQColor(white(1, 0.05))), rgba(toQColor(kBorder)))
                      .arg(kInnerPadding));
    setAttribute(Qt::WA_MacShowFocusRect, false);
}

QSize RoundedTextField::sizeHint() const {
    QSize size = QLineEdit::sizeHint();
    size.setHeight(std::max(size.height(), kMinimumHeight));
    return size;
}

QSize RoundedTextField::minimumSizeHint() const {
    QSize size = QLineEdit::minimumSizeHint();
    size.setHeight(std::max(size.height(), kMinimumHeight));
    return size;
}

}  // namespace tervix::app
