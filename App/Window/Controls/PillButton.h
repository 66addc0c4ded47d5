#pragma once

#include <QColor>
#include <QPushButton>

namespace tervix::app {

// A fully rounded button in one colour: dimmed to 85 % of its alpha under the pointer, grey
// while disabled, its title centred in the text colour.
class PillButton : public QPushButton {
public:
    explicit PillButton(const QString& title = QString(), QWidget* parent = nullptr);

    [[nodiscard]] QColor pillColor() const { return pillColor_; }
    void setPillColor(const QColor& colour);
    [[nodiscard]] QColor pillTextColor() const { return pillTextColor_; }
    void setPillTextColor(const QColor& colour);
    [[nodiscard]] bool isHovering() const { return isHovering_; }

    // The colour the pill is filled with in its present state.
    [[nodiscard]] QColor backgroundColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    [[nodiscard]] QFont titleFont() const;

    QColor pillColor_;
    QColor pillTextColor_{Qt::black};
    bool isHovering_ = false;
};

}  // namespace tervix::app
