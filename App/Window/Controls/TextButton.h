#pragma once

#include <QColor>
#include <QPushButton>

namespace tervix::app {

// A borderless button that is only its title, drawn in a tint colour: links and quiet
// actions ("Close", "Sign out").
class TextButton : public QPushButton {
public:
    TextButton(const QString& title, const QColor& tint, int pixelSize, QWidget* parent = nullptr);

    [[nodiscard]] QColor tint() const { return tint_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor tint_;
};

}  // namespace tervix::app
