#pragma once

#include <QLineEdit>

namespace tervix::app {

// A text field with a faint fill, a thin rounded border and no focus ring.
class RoundedTextField : public QLineEdit {
public:
    explicit RoundedTextField(QWidget* parent = nullptr);

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

    static constexpr int kMinimumHeight = 36;
    static constexpr int kInnerPadding = 8;
};

}  // namespace tervix::app
