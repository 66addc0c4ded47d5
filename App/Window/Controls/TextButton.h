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
    // Only the title is drawn, so that is all the room the button needs.
    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor tint_;
};

}  // namespace tervix::app
