#pragma once

#include <QColor>
#include <QWidget>

namespace tervix::app {

// A filled rounded rectangle with an optional border: cards, dots and pills' backgrounds.
class RoundedBox : public QWidget {
public:
    RoundedBox(QWidget* parent, QColor fill, QColor border, double borderWidth, double cornerRadius);

    [[nodiscard]] QColor fillColor() const { return fill_; }
    void setFillColor(const QColor& fill);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    QColor border_;
    double borderWidth_;
    double cornerRadius_;
};

}  // namespace tervix::app
