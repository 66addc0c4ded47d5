#include "App/Tabs/Captures/CapturesTabView.h"

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>

#include "App/Tabs/Kit/TabKit.h"
#include "App/Theme/Palette.h"

namespace tervix::app {

using namespace tabkit;

namespace {

constexpr const char* kEmptyText =
    "No captures yet. Enable AI interception on the Network tab, then talk to Cursor / Claude / ChatGPT.";

// A fixed column: the server's text is shortened in the middle to the column's width, never cut.
QLabel* fixedLabel(const std::string& text, QFont font, CaptureColour colour, int width, Qt::Alignment align) {
    auto* out = new ElidedLabel("", font.pixelSize(), toQColor(colour));
    out->setFont(font);
    out->setFullText(QString::fromStdString(text));
    out->setFixedWidth(width);
    out->setAlignment(align | Qt::AlignVCenter);
    return out;
}

// A column of the server's text at most `width` wide, which gives up room to the host and path
// when the row is short of it, shortened in the middle.
QLabel* sharedLabel(const std::string& text, const QFont& font, CaptureColour colour, int width, Qt::Alignment align) {
    QLabel* out = fixedLabel(text, font, colour, width, align);
    out->setMinimumWidth(0);
    out->setMaximumWidth(width);
    return out;
}

QFont semibold(int pixelSize) {
    QFont font = textFont(pixelSize);
    font.setWeight(QFont::DemiBold);
    return font;
}

// The banner and the list share the card's material and corners, without its inset.
class Material : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(path, whiteAt(0.05));
    }
};

}  // namespace

QColor toQColor(CaptureColour colour) {
    const Rgb255 rgb = rgbOf(colour);
    return {rgb.red, rgb.green, rgb.blue};
}

CaptureBadge::CaptureBadge(const std::string& text, CaptureColour foreground, CaptureColour background)
    : foreground_(foreground), background_(background) {
    setTextFormat(Qt::PlainText);
    setFont(textFont(10, true));
    // A method or tier the server made up may be long: the badge stays within its share of the
    // row, its whole text in the tool tip.
    const QString whole = QString::fromStdString(text);
    setText(QFontMetrics(font()).elidedText(whole, Qt::ElideRight, kBadgeTextWidth));
    if (QLabel::text() != whole) setToolTip(plainToolTip(whole));
    setContentsMargins(6, 2, 6, 2);
    setLabelColour(this, toQColor(foreground));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void CaptureBadge::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 3, 3);
        painter.fillPath(path, toQColor(background_));
    }
    QLabel::paintEvent(event);
}

CapturesTabView::Banner CapturesTabView::statusBanner(const CapturesLoader::Status& status) {
    using Kind = CapturesLoader::Status::Kind;
    switch (status.kind) {
        case Kind::count:
            return {"Showing the latest " + std::to_string(status.count) + " captures (refreshes every 10s).",
                    CaptureColour::mint};
        case Kind::error:
            return {status.message, CaptureColour::amber};
        case Kind::loading:
            return {"Loading…", CaptureColour::dim};
        case Kind::empty:
            break;
    }
    return {kEmptyText, CaptureColour::dim};
}

QWidget* CapturesTabView::captureRowView(const CaptureRow& row) {
    auto* out = new QWidget;
    auto* column = new QVBoxLayout(out);
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(4);
    // The server's texts share what the time and the badges leave, so the host and path keep a
    // fair part of the row however long the provider or the counts are.
    auto* lineWidget = new QWidget;
    auto* line = new ShareRow(lineWidget, 6);
    line->addFixed(fixedLabel(row.timeShort, textFont(11, false, true), CaptureColour::dim, 66, Qt::AlignLeading));
    line->addFixed(new CaptureBadge(row.method, CaptureColour::methodText, CaptureColour::methodBackground));
    line->addShared(sharedLabel(row.providerUpper, semibold(12), CaptureColour::bright, 90, Qt::AlignLeading));
    line->addShared(new ElidedLabel(row.hostPath, 11, toQColor(CaptureColour::bright)));
    line->addSpring();
    line->addFixed(new CaptureBadge(row.captureTier, row.tierFg, row.tierBg));
    line->addShared(sharedLabel(row.findingsSummary, textFont(11), CaptureColour::amber, 60, Qt::AlignTrailing));
    line->addShared(sharedLabel(row.tokensSummary, textFont(11), CaptureColour::dim, 84, Qt::AlignTrailing));
    column->addWidget(lineWidget);
    if (!row.subtitleLine.empty()) {
        auto* subtitle = new ElidedLabel(row.subtitleLine, 10, toQColor(CaptureColour::subtitle));
        subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        column->addWidget(subtitle);
    }
    return out;
}

CapturesTabView::CapturesTabView(CapturesLoader& loader, QWidget* parent) : QWidget(parent), loader_(loader) {
    column_ = darkTabColumn(this);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(label("Captures", 17, primaryText(), true));
    QLabel* subtitle =
        label("Intercepted AI requests from this device — bodies DLP'd before upload.", 12, secondaryText());
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    auto* refresh = new QPushButton("Refresh");
    refresh->setFont(textFont(12));
    QObject::connect(refresh, &QPushButton::clicked, this, [this] { loader_.refresh(); });
    refresh_ = refresh;
    header->addWidget(refresh, 0, Qt::AlignTop);
    column_->addLayout(header);

    auto* bannerCard = new Material;
    auto* bannerColumn = new QVBoxLayout(bannerCard);
    bannerColumn->setContentsMargins(14, 10, 14, 10);
    // An error names the whole request URL: it wraps inside that long word too.
    banner_ = new WrappedLabel("", 12, secondaryText());
    bannerColumn->addWidget(banner_);
    column_->addWidget(bannerCard);

    // The list and its scroll area live as long as the view, so a refresh that brings the same
    // rows leaves them, their scroll position and their selection alone.
    list_ = new Material;
    auto* cardColumn = new QVBoxLayout(list_);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->viewport()->setAutoFillBackground(false);
    cardColumn->addWidget(scroll_);
    column_->addWidget(list_, 1);
    space_ = new QWidget;
    column_->addWidget(space_, 1);

    subscription_ = loader_.changed.subscribe([this] { this->refresh(); });
    this->refresh();
}

void CapturesTabView::refresh() {
    const Banner shown = statusBanner(loader_.status);
    banner_->setText(QString::fromStdString(shown.text));
    setLabelColour(banner_, toQColor(shown.colour));
    list_->setVisible(!loader_.rows.empty());
    space_->setVisible(loader_.rows.empty());
    const bool same = std::equal(loader_.rows.begin(), loader_.rows.end(), shown_.begin(), shown_.end(),
                                 [](const CaptureRow& a, const CaptureRow& b) { return a.showsSameAs(b); });
    if (!same) showRows();
}

void CapturesTabView::showRows() {
    ++rowBuilds_;
    shown_ = loader_.rows;
    const int scrolled = scroll_->verticalScrollBar()->value();
    auto* rows = new QWidget;
    auto* rowColumn = new QVBoxLayout(rows);
    rowColumn->setContentsMargins(0, 0, 0, 0);
    rowColumn->setSpacing(0);
    for (const CaptureRow& row : shown_) {
        rowColumn->addWidget(captureRowView(row));
        auto* divider = new QFrame;
        divider->setFixedHeight(1);
        divider->setAutoFillBackground(true);
        QPalette tint = divider->palette();
        tint.setColor(QPalette::Window, toQColor(CaptureColour::dark));
        divider->setPalette(tint);
        rowColumn->addWidget(divider);
    }
    rowColumn->addStretch(1);
    QPalette clear = rows->palette();
    clear.setColor(QPalette::Window, Qt::transparent);
    rows->setPalette(clear);
    if (QWidget* old = scroll_->takeWidget()) old->deleteLater();
    scroll_->setWidget(rows);
    // Changed rows keep the place the reader scrolled to, as far as the new list reaches.
    rows->layout()->activate();
    scroll_->verticalScrollBar()->setValue(scrolled);
}

}  // namespace tervix::app
