#pragma once

#include <QColor>
#include <QLabel>

#include "App/Common/Globals.h"
#include "App/Window/ShellLayout.h"

namespace tervix::app {

[[nodiscard]] inline QColor toQColor(const Rgba& colour, double alphaFactor = 1.0) {
    return QColor::fromRgbF(static_cast<float>(colour.red), static_cast<float>(colour.green),
                            static_cast<float>(colour.blue), static_cast<float>(colour.alpha * alphaFactor));
}

[[nodiscard]] inline QColor toQColor(LabelTone tone) {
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

inline void setLabelColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

}  // namespace tervix::app
