#pragma once

#include <QColor>
#include <QLabel>

#include "App/Common/Globals.h"

// The application's colours as Qt takes them, for the window and the tabs alike.
namespace tervix::app {

[[nodiscard]] inline QColor toQColor(const Rgba& colour, double alphaFactor = 1.0) {
    return QColor::fromRgbF(static_cast<float>(colour.red), static_cast<float>(colour.green),
                            static_cast<float>(colour.blue), static_cast<float>(colour.alpha * alphaFactor));
}

inline void setLabelColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

}  // namespace tervix::app
