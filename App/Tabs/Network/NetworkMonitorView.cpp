/*
 * Builds the Network tab's widgets and redraws their changing parts from the model's pure
 * functions. The constructor lays out a fixed header, a status card, the static invariants card
 * and a bottom row holding a hint and two buttons. refresh() reads the states once through read_,
 * rebuilds the status card's rows and updates the hint and both buttons. A button click reads the
 * states again at that moment and passes the model's chosen Action to perform_, so the action
 * follows the current states rather than the last drawn ones.
 */
#include "App/Tabs/Network/NetworkMonitorView.h"

#include <QFrame>
#include <QHBoxLayout>

#include "App/Tabs/Kit/TabKit.h"
#include "App/Theme/Palette.h"

namespace tervix::app {

using namespace tabkit;

namespace {

// Grey is the secondary text colour here.
QColor rowColour(Hue hue) {
    // Every other hue goes through hueColour, so only grey follows the theme's secondary text.
    return hue == Hue::grey ? secondaryText() : hueColour(hue);
}

QWidget* statusRow(const networkmonitor::StatusRow& row) {
    auto* line = new QWidget;
    QHBoxLayout* layout = lineLayout(line, 8);
    layout->addWidget(label(row.label, 13, secondaryText()));
    layout->addStretch(1);
    const QColor colour = rowColour(row.colour);
    // The dot and the value share one colour, so a row's state shows twice: once as the dot and
    // once as the text.
    layout->addWidget(new StatusDot(colour, 8), 0, Qt::AlignVCenter);
    // An error from the system can be long and hold a bundle id: it wraps beside its label,
    // inside a long word too, rather than being cut at the window's edge.
    auto* value = new WrappedLabel(row.value, row.monospaced ? 11 : 13, colour, 0, row.monospaced);
    value->setObjectName("statusValue");
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Mouse selection lets a long system error be copied out of the window.
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(value, 0, Qt::AlignVCenter);
    return line;
}

QWidget* bullet(const networkmonitor::Bullet& item) {
    auto* line = new QWidget;
    QHBoxLayout* layout = lineLayout(line, 8);
    // The glyph is top-aligned so that it stays beside the first line when the text next to it
    // wraps onto several lines.
    layout->addWidget(label(item.glyph, 12, rowColour(item.colour), true), 0, Qt::AlignTop);
    QLabel* text = label(item.text, 12, primaryText());
    text->setWordWrap(true);
    // Stretch 1 gives the text all the width the glyph leaves, which is the width it wraps to.
    layout->addWidget(text, 1, Qt::AlignTop);
    return line;
}

// Built once, since its bullets never change: a title, the three seen bullets, a divider line,
// then the three unseen bullets.
QWidget* makeInvariantsCard() {
    auto* card = new Card(true);
    card->column()->setSpacing(8);
    QLabel* title = label(networkmonitor::kInvariantsTitle, 13, primaryText(), true);
    title->setContentsMargins(0, 0, 0, 2);
    card->column()->addWidget(title);
    for (const networkmonitor::Bullet& item : networkmonitor::seenBullets())
        card->column()->addWidget(bullet(item));
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(5);
    QPalette line = divider->palette();
    // An HLine frame is painted in the WindowText colour, so this sets the divider to white at 12%
    // opacity.
    line.setColor(QPalette::WindowText, whiteAt(0.12));
    divider->setPalette(line);
    card->column()->addWidget(divider);
    for (const networkmonitor::Bullet& item : networkmonitor::unseenBullets())
        card->column()->addWidget(bullet(item));
    return card;
}

// Shared by both buttons; only their minimum widths differ, 150 px for the proxy button and 180 px
// for the primary one.
QPushButton* actionButton(int minimumWidth) {
    auto* out = new QPushButton;
    out->setFont(textFont(13));
    out->setMinimumWidth(minimumWidth);
    out->setMinimumHeight(32);
    return out;
}

}  // namespace

NetworkMonitorView::NetworkMonitorView(Read read, Perform perform, QWidget* parent)
    : QWidget(parent), read_(std::move(read)), perform_(std::move(perform)) {
    QPalette dark = palette();
    dark.setColor(QPalette::Window, background());
    setPalette(dark);
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(18);

    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    header->addWidget(label(networkmonitor::kTitle, 17, primaryText(), true));
    header->addWidget(label(networkmonitor::kSubtitle, 12, secondaryText()));
    column->addLayout(header);

    auto* status = new Card(true);
    // Only this column is kept, so refresh() can empty it and refill it without rebuilding the
    // card itself.
    statusLines_ = status->column();
    statusLines_->setSpacing(10);
    statusCard_ = status;
    column->addWidget(status);
    invariantsCard_ = makeInvariantsCard();
    column->addWidget(invariantsCard_);
    // The stretch takes up any spare height, which keeps the hint and buttons at the bottom of the
    // tab.
    column->addStretch(1);

    auto* bottom = new QHBoxLayout;
    // At most two lines, the second ending in an ellipsis when the text needs more; the whole
    // text stays in the tool tip.
    hint_ = new WrappedLabel("", 11, secondaryText(), 2);
    hint_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    bottom->addWidget(hint_, 1);
    bottom->addStretch(0);
    proxy_ = actionButton(150);
    primary_ = actionButton(180);
    // States are read at the moment of the click, not taken from the last refresh, so a state
    // change since the last redraw still picks the right action.
    QObject::connect(proxy_, &QPushButton::clicked, this, [this] { perform_(proxyAction(read_())); });
    QObject::connect(primary_, &QPushButton::clicked, this, [this] { perform_(primaryAction(read_())); });
    bottom->addWidget(proxy_);
    bottom->addWidget(primary_);
    column->addLayout(bottom);
    // read_ is called while the view is still being built, so the callback must already work; the
    // controller creates all four managers before it makes this view.
    refresh();
}

void NetworkMonitorView::refresh() {
    const networkmonitor::States states = read_();
    // takeAt only detaches an item, so each row's widget and its layout item are both deleted
    // here; the loop ends when takeAt(0) returns null on the empty layout.
    while (QLayoutItem* item = statusLines_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const networkmonitor::StatusRow& row : statusRows(states))
        statusLines_->addWidget(statusRow(row));

    const std::string text = hint(states);
    hint_->setText(QString::fromStdString(text));
    // The tooltip holds the whole hint, while the label shows at most two lines of it.
    hint_->setToolTip(plainToolTip(hint_->text()));
    // An empty hint hides the label altogether instead of leaving a blank space.
    hint_->setVisible(!text.empty());
    setLabelColour(hint_, rowColour(hintColor(states)));
    primary_->setText(QString::fromStdString(primaryButtonTitle(states)));
    // The model reports "disabled", so its answer is inverted before it is passed to setEnabled.
    primary_->setEnabled(!primaryButtonDisabled(states));
    proxy_->setText(QString::fromStdString(proxyButtonTitle(states)));
    proxy_->setEnabled(!proxyButtonDisabled(states));
}

}  // namespace tervix::app
