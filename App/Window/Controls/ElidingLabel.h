#pragma once

#include <QLabel>

namespace tervix::app {

// A one-line label that cuts a text too long for it with an ellipsis (at the tail unless told
// otherwise) and shows its line breaks as "⏎"; text() keeps the whole text, and so does the tool
// tip, so what the cut or the marks hide can still be read.
class ElidingLabel : public QLabel {
public:
    explicit ElidingLabel(const QString& text = QString(), QWidget* parent = nullptr);

    // Hides QLabel::setText, which cannot be overridden: the tool tip follows the text.
    void setText(const QString& text);
    void setElideMode(Qt::TextElideMode mode);
    [[nodiscard]] QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::TextElideMode mode_ = Qt::ElideRight;
};

}  // namespace tervix::app
