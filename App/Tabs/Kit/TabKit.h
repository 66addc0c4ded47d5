#pragma once

#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "App/Tabs/Kit/Hue.h"

// The pieces the inspection tabs are drawn from: the dark palette, cards, stat blocks, pills,
// dots and labels. Point sizes are drawn as pixel sizes; every text is plain text, so markup
// in a file's values is shown as written, never interpreted.
namespace tervix::app::tabkit {

[[nodiscard]] QColor hueColour(Hue hue);
[[nodiscard]] QColor background();
[[nodiscard]] QColor primaryText();
[[nodiscard]] QColor secondaryText();
// White at `alpha`: the cards' material and the list rows' tints.
[[nodiscard]] QColor whiteAt(double alpha);

[[nodiscard]] QFont textFont(int pixelSize, bool bold = false, bool mono = false);

// A tool tip that shows `text` as written: tool tips would read markup as rich text.
[[nodiscard]] QString plainToolTip(const QString& text);

// How often a "last synced" text is aged.
inline constexpr std::chrono::milliseconds kAgeingInterval{1000};

// A push button with `text` in the tabs' 12-pixel font.
[[nodiscard]] QPushButton* textButton(const QString& text);

// A row layout of `owner` without margins, its items `spacing` apart.
[[nodiscard]] QHBoxLayout* lineLayout(QWidget* owner, int spacing);

// A plain-text label.
[[nodiscard]] QLabel* label(const std::string& text, int pixelSize, const QColor& colour, bool bold = false,
                            bool mono = false);

// Gives a tab's view the dark background and returns its main column (margin 20, 14 apart).
[[nodiscard]] QVBoxLayout* darkTabColumn(QWidget* view);

// A rounded card (inset 14, radius 10) on the thin material, with the 1-point outline of white
// at 8 % when `outlined`; its column is `layout()`.
class Card : public QWidget {
public:
    explicit Card(bool outlined = false, int inset = 14);
    [[nodiscard]] QVBoxLayout* column() const { return column_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool outlined_;
    QVBoxLayout* column_;
};

// A full-width card with a headline, an optional small secondary subtitle and a content column.
[[nodiscard]] Card* sectionCard(const std::string& title, const std::string& subtitle);

// A caption above its value; the value stays on one line, shortened in the middle.
struct StatBlock {
    QWidget* widget;
    class ElidedLabel* value;
};
[[nodiscard]] StatBlock statBlock(const std::string& caption, const std::string& value, bool mono);

// A capsule with its text in `hue` on the same colour at 15 %, on one line (line breaks show as
// "⏎"). A pill of text from a file is no wider than `maxWidth` (0: as wide as its text); one given
// less room than its text shortens it in the middle, the whole text in its tool tip.
class CapsulePill : public QLabel {
public:
    CapsulePill(const std::string& text, Hue hue, int pixelSize = 10, int maxWidth = 0);
    [[nodiscard]] Hue hue() const { return hue_; }
    [[nodiscard]] const QString& fullText() const { return full_; }
    void setPill(const std::string& text, Hue hue);
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

    // The widest a pill of a file's text gets.
    static constexpr int kFileTextMaxWidth = 150;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    [[nodiscard]] int hintedWidth() const;
    void elide();
    Hue hue_;
    int maxWidth_;
    QString full_;
    QString shown_;  // full_ on one line
};

// A row whose texts from files share its width fairly: when everything fits each gets what it
// asks; otherwise fixed items keep theirs and each shared item gets at least an equal share of
// what is left (all it asks, when that is less), so no text is squeezed to nothing beside a
// long neighbour. Springs take whatever room is over; items are centred vertically.
class ShareRow : public QLayout {
public:
    explicit ShareRow(QWidget* parent = nullptr, int spacing = 8);
    ~ShareRow() override;
    ShareRow(const ShareRow&) = delete;
    ShareRow& operator=(const ShareRow&) = delete;

    void addShared(QWidget* widget);
    void addFixed(QWidget* widget);
    void addSpring();

    void addItem(QLayoutItem* item) override;  // kept at its size hint
    [[nodiscard]] QLayoutItem* itemAt(int index) const override;
    [[nodiscard]] QLayoutItem* takeAt(int index) override;
    [[nodiscard]] int count() const override;
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSize() const override;
    [[nodiscard]] Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    void setGeometry(const QRect& rect) override;

private:
    enum class Kind { fixed, shared, spring };
    struct Entry {
        std::unique_ptr<QLayoutItem> item;
        Kind kind;
    };
    void add(std::unique_ptr<QLayoutItem> item, Kind kind);
    [[nodiscard]] int gaps() const;
    std::vector<Entry> entries_;
};

// A small filled circle in a status colour.
class StatusDot : public QWidget {
public:
    explicit StatusDot(Hue hue, int diameter = 8);
    // A dot in a colour that is no hue, such as the secondary text colour.
    StatusDot(const QColor& colour, int diameter);
    [[nodiscard]] Hue hue() const { return hue_; }
    [[nodiscard]] const QColor& colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Hue hue_ = Hue::grey;
    QColor colour_;
};

// A one-line label that shortens its text in the middle to fit and shows its line breaks as "⏎";
// `fullText` and the tool tip keep the whole.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(const std::string& text, int pixelSize, const QColor& colour, bool mono = false);
    void setFullText(const QString& text);
    [[nodiscard]] const QString& fullText() const { return full_; }
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString full_;
    QString shown_;  // full_ on one line
};

// A label whose text wraps between words, and inside a word too long for a line (a domain, a
// bundle id), onto at most `maxLines` lines (0: as many as it takes); a text that needs more
// ends its last line with an ellipsis. `text()` keeps the whole text.
class WrappedLabel : public QLabel {
public:
    WrappedLabel(const std::string& text, int pixelSize, const QColor& colour, int maxLines = 0, bool mono = false);
    [[nodiscard]] QStringList shownLines() const { return linesAt(contentsRect().width()); }
    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override;
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    [[nodiscard]] QStringList linesAt(int width) const;
    int maxLines_;
};

}  // namespace tervix::app::tabkit
