#pragma once

#include <QLabel>

namespace tervix::app {

// A label that breaks its text at word boundaries into as many lines as its frame holds,
// from the top left.
class WrappingLabel : public QLabel {
public:
    explicit WrappingLabel(const QString& text, QWidget* parent = nullptr) : QLabel(text, parent) {
        setWordWrap(true);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
};

}  // namespace tervix::app
