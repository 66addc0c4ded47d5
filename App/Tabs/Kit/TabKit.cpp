/*
 * Builds the widgets and layouts the inspection tabs share, with their colours and fonts. The
 * labels keep their full text apart from what they show, and they recompute the shown text
 * whenever the text or the width changes, so a resize never shortens text that fits. ShareRow is a
 * custom QLayout: it gives fixed items their hinted widths, splits what is left among shared items
 * with the smallest request served first, and hands any leftover to springs.
 */
#include "App/Tabs/Kit/TabKit.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "App/Common/Globals.h"
#include "App/Theme/Palette.h"
#include "Platform/Qt/QtText.h"

namespace tervix::app::tabkit {

QColor hueColour(Hue hue) {
    switch (hue) {
        case Hue::green:
            return {52, 199, 89};
        case Hue::orange:
            return {255, 149, 0};
        case Hue::red:
            return {255, 59, 48};
        case Hue::purple:
            return {175, 82, 222};
        case Hue::blue:
            return {10, 132, 255};
        case Hue::grey:
            break;
    }
    // Hue::grey and any value outside the listed cases get this colour.
    return {142, 142, 147};
}

QColor background() {
    return toQColor(kBg);
}
QColor primaryText() {
    return toQColor(kText);
}
QColor secondaryText() {
    return toQColor(kMuted);
}
// Plain white with an alpha from 0 to 1, so cards and outlines show as translucent shades over the
// dark background.
QColor whiteAt(double alpha) {
    return QColor::fromRgbF(1, 1, 1, static_cast<float>(alpha));
}

QPushButton* textButton(const QString& text) {
    // The button has no parent. It belongs to whichever layout or widget it is added to.
    auto* out = new QPushButton(text);
    out->setFont(textFont(12));
    return out;
}

QFont textFont(int pixelSize, bool bold, bool mono) {
    QFont out(mono ? "DejaVu Sans Mono" : "DejaVu Sans");
    out.setPixelSize(pixelSize);
    out.setBold(bold);
    return out;
}

QString plainToolTip(const QString& text) {
    // Qt may read a tooltip as rich text. Converting it escapes any markup in outside text, and
    // WhiteSpaceNormal lets long lines wrap.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

QHBoxLayout* lineLayout(QWidget* owner, int spacing) {
    auto* out = new QHBoxLayout(owner);
    out->setContentsMargins(0, 0, 0, 0);
    out->setSpacing(spacing);
    return out;
}

QLabel* label(const std::string& text, int pixelSize, const QColor& colour, bool bold, bool mono) {
    auto* out = new QLabel;
    // Plain text keeps text from files from being read as markup.
    out->setTextFormat(Qt::PlainText);
    out->setText(QString::fromStdString(text));
    out->setFont(textFont(pixelSize, bold, mono));
    setLabelColour(out, colour);
    return out;
}

QVBoxLayout* darkTabColumn(QWidget* view) {
    QPalette dark = view->palette();
    dark.setColor(QPalette::Window, background());
    view->setPalette(dark);
    // Without auto-fill, the Window colour set in the palette is not painted behind the view.
    view->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    return column;
}

// Passing this to the QVBoxLayout makes the column the card's own layout.
Card::Card(bool outlined, int inset) : outlined_(outlined), column_(new QVBoxLayout(this)) {
    column_->setContentsMargins(inset, inset, inset, inset);
    column_->setSpacing(8);
}

void Card::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts the one-pixel stroke on pixel centres, so it is not clipped at the
    // widget's edge.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(path, whiteAt(0.05));
    if (outlined_) painter.strokePath(path, QPen(whiteAt(0.08), 1));
}

Card* sectionCard(const std::string& title, const std::string& subtitle) {
    auto* card = new Card(true);
    card->column()->addWidget(label(title, 13, primaryText(), true));
    if (!subtitle.empty()) {
        QLabel* sub = label(subtitle, 11, secondaryText());
        sub->setWordWrap(true);
        card->column()->addWidget(sub);
    }
    return card;
}

StatBlock statBlock(const std::string& caption, const std::string& value, bool mono) {
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    // The caption is uppercased through QString, which handles non-ASCII letters. The value label
    // is returned too, so the caller can update it later.
    QString upper = QString::fromStdString(caption).toUpper();
    column->addWidget(label(upper.toStdString(), 10, secondaryText()));
    auto* shown = new ElidedLabel(value, 13, primaryText(), mono);
    column->addWidget(shown);
    return {block, shown};
}

CapsulePill::CapsulePill(const std::string& text, Hue hue, int pixelSize, int maxWidth)
    : hue_(hue), maxWidth_(maxWidth) {
    setTextFormat(Qt::PlainText);
    setFont(textFont(pixelSize, true));
    setContentsMargins(6, 2, 6, 2);
    // It may be given less than its text: it then shortens that text, never its height.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setPill(text, hue);
}

void CapsulePill::setPill(const std::string& text, Hue hue) {
    // full_ keeps the uppercased text for the tooltip. shown_, from oneLine, is what gets measured
    // and elided.
    hue_ = hue;
    full_ = QString::fromStdString(text).toUpper();
    shown_ = platform::qt::oneLine(full_);
    setToolTip(full_.isEmpty() ? QString() : plainToolTip(full_));
    setLabelColour(this, hueColour(hue));
    elide();
    // The size hint depends on the text, so the layout is asked to measure the pill again.
    updateGeometry();
    update();
}

int CapsulePill::hintedWidth() const {
    const QMargins margins = contentsMargins();
    const int whole =
        static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(shown_))) + margins.left() + margins.right();
    // A maxWidth_ of zero or less means no cap. For example, a text 80 px wide plus 12 px of
    // margins gives 92, and a cap of 60 makes that 60.
    return maxWidth_ > 0 ? std::min(whole, maxWidth_) : whole;
}

QSize CapsulePill::sizeHint() const {
    return {hintedWidth(), QLabel::sizeHint().height()};
}

QSize CapsulePill::minimumSizeHint() const {
    // Room for a letter each side of the ellipsis.
    const QMargins margins = contentsMargins();
    const int least = QFontMetrics(font()).horizontalAdvance(QStringLiteral("W…W")) + margins.left() + margins.right();
    // Taking the smaller value keeps a short pill's minimum from exceeding its own hint.
    return {std::min(least, hintedWidth()), QLabel::sizeHint().height()};
}

void CapsulePill::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void CapsulePill::elide() {
    const QMargins margins = contentsMargins();
    // Before the first layout the width is zero, so the hinted width is used in its place.
    const int room = (width() > 0 ? width() : hintedWidth()) - margins.left() - margins.right();
    // Rounded up like the size hint, so a text that fits is never shortened.
    const bool fits = std::ceil(QFontMetricsF(font()).horizontalAdvance(shown_)) <= room;
    setText(fits ? shown_ : QFontMetrics(font()).elidedText(shown_, Qt::ElideMiddle, room));
}

ShareRow::ShareRow(QWidget* parent, int spacing) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

ShareRow::~ShareRow() = default;

void ShareRow::addShared(QWidget* widget) {
    // addChildWidget reparents the widget to the layout's parent widget, as QLayout requires.
    addChildWidget(widget);
    add(std::make_unique<QWidgetItem>(widget), Kind::shared);
}

void ShareRow::addFixed(QWidget* widget) {
    addChildWidget(widget);
    add(std::make_unique<QWidgetItem>(widget), Kind::fixed);
}

void ShareRow::addSpring() {
    add(std::make_unique<QSpacerItem>(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum), Kind::spring);
}

void ShareRow::addItem(QLayoutItem* item) {
    // Items added through the generic QLayout interface are treated as fixed.
    add(std::unique_ptr<QLayoutItem>(item), Kind::fixed);
}

void ShareRow::add(std::unique_ptr<QLayoutItem> item, Kind kind) {
    entries_.push_back({std::move(item), kind});
    // Invalidating makes Qt lay the row out again with the new entry.
    invalidate();
}

QLayoutItem* ShareRow::itemAt(int index) const {
    if (index < 0 || index >= count()) return nullptr;
    return entries_[static_cast<size_t>(index)].item.get();
}

QLayoutItem* ShareRow::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    const auto at = entries_.begin() + index;
    // Ownership of the taken item passes to the caller, as QLayout's contract expects.
    QLayoutItem* item = at->item.release();
    entries_.erase(at);
    invalidate();
    return item;
}

int ShareRow::count() const {
    return static_cast<int>(entries_.size());
}

// Only items that are shown and are not springs are separated by spacing. Springs add no gap of
// their own.
int ShareRow::gaps() const {
    int shown = 0;
    for (const Entry& entry : entries_)
        shown += entry.kind != Kind::spring && !entry.item->isEmpty();
    return std::max(0, shown - 1) * spacing();
}

QSize ShareRow::sizeHint() const {
    int width = gaps();
    int height = 0;
    for (const Entry& entry : entries_) {
        if (entry.item->isEmpty()) continue;
        width += entry.item->sizeHint().width();
        height = std::max(height, entry.item->sizeHint().height());
    }
    return {width, height};
}

// Only fixed items count toward the minimum width. Shared items and springs may shrink to zero.
QSize ShareRow::minimumSize() const {
    // Shared items can give up all their width, so the row never widens its page.
    int width = gaps();
    int height = 0;
    for (const Entry& entry : entries_) {
        if (entry.item->isEmpty()) continue;
        if (entry.kind == Kind::fixed) width += entry.item->sizeHint().width();
        height = std::max(height, entry.item->sizeHint().height());
    }
    return {width, height};
}

void ShareRow::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    std::vector<int> widths(entries_.size(), 0);
    std::vector<size_t> shared;
    int springs = 0;
    // Worked example: width 300, spacing 6, one fixed item of 50 and shared items asking 40 and
    // 300. gaps is 12, so room starts at 238.
    int room = rect.width() - gaps();
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        if (entry.kind == Kind::spring) ++springs;
        if (entry.item->isEmpty() || entry.kind == Kind::spring) continue;
        if (entry.kind == Kind::fixed) {
            widths[i] = entry.item->sizeHint().width();
            room -= widths[i];
        } else {
            shared.push_back(i);
        }
    }
    // Fixed items can overflow the rect. The shared items then get zero width rather than a
    // negative one.
    room = std::max(room, 0);
    // The smallest asks are met first; whoever asks for more than an equal share of what is
    // left gets that share.
    std::sort(shared.begin(), shared.end(), [&](size_t a, size_t b) {
        return entries_[a].item->sizeHint().width() < entries_[b].item->sizeHint().width();
    });
    for (size_t k = 0; k < shared.size(); ++k) {
        // Continuing the example: the 40 ask gets min(40, 238/2) = 40, leaving 198. The 300 ask
        // then gets min(300, 198) = 198.
        const int share = room / static_cast<int>(shared.size() - k);
        widths[shared[k]] = std::min(entries_[shared[k]].item->sizeHint().width(), share);
        room -= widths[shared[k]];
    }
    int x = rect.x();
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        if (entry.kind == Kind::spring) {
            // The leftover is split among the springs, with the last spring taking the remainder:
            // 10 px over three springs gives 3, 3 and 4.
            const int extra = springs > 0 ? room / springs : 0;
            --springs;
            x += extra;
            room -= extra;
            continue;
        }
        if (entry.item->isEmpty()) continue;
        // Each item keeps at most its hinted height and is centred vertically in the row.
        const int height = std::min(rect.height(), entry.item->sizeHint().height());
        const QRect place(x, rect.y() + (rect.height() - height) / 2, widths[i], height);
        if (QWidget* widget = entry.item->widget())
            widget->setGeometry(place);
        else
            entry.item->setGeometry(place);
        x += widths[i] + spacing();
    }
}

void CapsulePill::paintEvent(QPaintEvent* event) {
    {
        // The painter lives in its own block, so it ends before QLabel::paintEvent opens a painter
        // on the same widget. A widget allows only one active painter at a time.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = hueColour(hue_);
        fill.setAlphaF(0.15F);
        // A radius of half the height makes the ends fully round.
        const double radius = height() / 2.0;
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), radius, radius);
        painter.fillPath(path, fill);
    }
    QLabel::paintEvent(event);
}

// Delegating builds the dot from the hue's colour, and the hue is recorded afterwards.
StatusDot::StatusDot(Hue hue, int diameter) : StatusDot(hueColour(hue), diameter) {
    hue_ = hue;
}

StatusDot::StatusDot(const QColor& colour, int diameter) : colour_(colour) {
    setFixedSize(diameter, diameter);
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour_);
    painter.drawEllipse(QRectF(rect()));
}

ElidedLabel::ElidedLabel(const std::string& text, int pixelSize, const QColor& colour, bool mono) {
    setTextFormat(Qt::PlainText);
    setFont(textFont(pixelSize, false, mono));
    setLabelColour(this, colour);
    setFullText(QString::fromStdString(text));
}

void ElidedLabel::setFullText(const QString& text) {
    // Repeating a non-empty text does nothing. An empty text is always applied, so a label built
    // with one still sets its tooltip and runs elide.
    if (text == full_ && !text.isEmpty()) return;
    full_ = text;
    shown_ = platform::qt::oneLine(text);
    setToolTip(plainToolTip(text));
    elide();
}

QSize ElidedLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    // Rounded up: the ellipsis is judged on the unrounded width, and a width rounded down
    // would shorten a text that fits.
    const int whole = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(shown_)));
    return {whole + margins.left() + margins.right(), QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    // A zero minimum width lets layouts shrink the label entirely, with the text elided to fit.
    return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    // Before the label has a width, it is given the text's full advance, so nothing is shortened.
    const int available = width() > 0 ? width() : QFontMetrics(font()).horizontalAdvance(shown_);
    setText(QFontMetrics(font()).elidedText(shown_, Qt::ElideMiddle, available));
}

WrappedLabel::WrappedLabel(const std::string& text, int pixelSize, const QColor& colour, int maxLines, bool mono)
    : maxLines_(maxLines) {
    setTextFormat(Qt::PlainText);
    setFont(textFont(pixelSize, false, mono));
    setLabelColour(this, colour);
    setText(QString::fromStdString(text));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height-for-width makes layouts call heightForWidth, so the label grows as it wraps onto more
    // lines.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList WrappedLabel::linesAt(int width) const {
    QStringList out;
    const QString shown = text();
    if (shown.isEmpty() || width <= 0) return out;
    QTextLayout layout(shown, font());
    QTextOption option;
    // Breaking anywhere as a fallback keeps a long word without spaces from overflowing the width.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lastStart = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // This point is reached only when text remains after maxLines_ lines. With maxLines_ 2,
        // the third line's creation replaces the second line with everything from the second
        // line's start, elided at its end.
        if (maxLines_ > 0 && out.size() == maxLines_) {
            // More than fits: the last line shown takes the rest, shortened at its end.
            const QString rest = shown.mid(lastStart).simplified();
            out.back() = QFontMetrics(font()).elidedText(rest, Qt::ElideRight, width);
            break;
        }
        lastStart = line.textStart();
        out << shown.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return out;
}

int WrappedLabel::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    // At least one line is counted, so an empty label keeps the height of one line.
    const auto count = std::max<qsizetype>(1, linesAt(width - margins.left() - margins.right()).size());
    return static_cast<int>(count) * QFontMetrics(font()).lineSpacing() + margins.top() + margins.bottom();
}

QSize WrappedLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    // The hint is the whole text on a single line. A narrower width wraps it through
    // heightForWidth.
    const int width =
        static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + margins.left() + margins.right();
    return {width, heightForWidth(width)};
}

QSize WrappedLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    // The minimum is about four average characters wide and one line tall.
    return {QFontMetrics(font()).averageCharWidth() * 4 + margins.left() + margins.right(),
            QFontMetrics(font()).lineSpacing() + margins.top() + margins.bottom()};
}

void WrappedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect room = contentsRect();
    const QFontMetrics metrics(font());
    int y = room.top();
    for (const QString& line : linesAt(room.width())) {
        const QRect at(room.left(), y, room.width(), metrics.lineSpacing());
        // The lines are drawn here instead of by QLabel, using the label's horizontal alignment
        // and centring each line vertically in its own line slot.
        painter.drawText(at, static_cast<int>((alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter), line);
        y += metrics.lineSpacing();
    }
}

}  // namespace tervix::app::tabkit
