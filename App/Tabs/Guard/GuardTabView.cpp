/*
 * Builds the Guard tab's widgets from GuardContent snapshots taken from the model. The constructor
 * subscribes to the model's change signal, and each change runs rebuild(), which makes a whole new
 * scrolled column from one content() call and swaps it in while keeping the scroll offsets and the
 * raw box's selection. Between rebuilds the ageing timer rewrites only the label that metaCard
 * recorded in lastSync_, using a fresh content(). The raw toggle goes through setShowRaw, which
 * also rebuilds. The row helpers decide how file text shrinks: pairRow keeps the left widget
 * whole, and fileRow makes both sides share the room.
 */
#include "App/Tabs/Guard/GuardTabView.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>
#include <algorithm>

#include "App/Tabs/Kit/Isolated.h"
#include "App/Theme/Palette.h"

namespace tervix::app {

using namespace tabkit;

namespace {

// Puts the left widget at the start and pushes the right one to the far edge with the stretch. A
// null `right` leaves only the left widget.
QWidget* pairRow(QWidget* left, QWidget* right) {
    auto* out = new QWidget;
    auto* line = new QHBoxLayout(out);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(left);
    line->addStretch(1);
    if (right) line->addWidget(right);
    return out;
}

// A line of a file's text and its companion: both shortened in the middle to a fair share of the
// row when together they are too long, so neither vanishes beside the other.
QWidget* fileRow(QWidget* left, QWidget* right) {
    auto* out = new QWidget;
    auto* line = new ShareRow(out);
    line->addShared(left);
    line->addSpring();
    line->addShared(right);
    return out;
}

// A value from one of the files: one line, shortened in the middle to the room it gets, so a
// long domain or setting never widens the tab past the window.
QLabel* fileValue(const std::string& text, int pixelSize, const QColor& colour, bool mono) {
    return new ElidedLabel(text, pixelSize, colour, mono);
}

// The colour comes from the origin kind, not from the text, so an override row and a count pill
// for the same origin match. The pill is 10 px and its width is capped by kFileTextMaxWidth.
CapsulePill* originPill(const std::string& text, const std::string& kind) {
    return new CapsulePill(text, originHue(kind), 10, CapsulePill::kFileTextMaxWidth);
}

// A fixed text that wraps within the window.
QLabel* wrapped(const std::string& text, int pixelSize, const QColor& colour) {
    QLabel* out = label(text, pixelSize, colour);
    out->setWordWrap(true);
    return out;
}

}  // namespace

// Every kAgeingInterval the timer rewrites only the recorded "Last sync" label with the fourth
// summary value, so its age advances without a rebuild. A null lastSync_ skips the write.
GuardTabView::GuardTabView(GuardTabModel& model, QWidget* parent)
    : QWidget(parent), model_(model), scroll_(new QScrollArea(this)), ageing_(kAgeingInterval, [this] {
          if (lastSync_) lastSync_->setFullText(QString::fromStdString(model_.content().summary[3].value));
      }) {
    // The tab paints the theme background itself, so the margins around the frameless scroll area
    // are dark too.
    QPalette dark = palette();
    dark.setColor(QPalette::Window, background());
    setPalette(dark);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll_);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The width stays bound to the window, so the elided labels shrink instead of the content
    // scrolling sideways.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Every model change redraws the whole tab. The token lives in subscription_ for as long as
    // the view does.
    subscription_ = model_.changed.subscribe([this] { rebuild(); });
    rebuild();
}

void GuardTabView::setShowRaw(bool show) {
    showRaw_ = show;
    rebuild();
}

void GuardTabView::rebuild() {
    // The outer scroll offset is read before the swap, because the new widget starts at the top.
    const int scrolled = scroll_->verticalScrollBar()->value();
    const GuardContent content = model_.content();
    auto* stack = new QWidget;
    stack->setPalette(palette());
    stack->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(stack);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    column->addWidget(label("Guard Policy", 22, primaryText(), true));
    column->addWidget(
        wrapped("What's in effect on this machine right now. Synced from the controlplane.", 12, secondaryText()));
    column->addWidget(metaCard(content));
    column->addWidget(effectiveOriginsSection(content));
    column->addWidget(hooksConfigSection(content));
    column->addWidget(networkBlocksSection(content));
    column->addWidget(otherFieldsSection(content));
    column->addWidget(rawSection(content));
    column->addStretch(1);
    // The raw box keeps its place and selection across a redraw, as far as the new text reaches.
    auto* oldBox = scroll_->widget() ? scroll_->widget()->findChild<QPlainTextEdit*>("rawJSON") : nullptr;
    auto* newBox = stack->findChild<QPlainTextEdit*>("rawJSON");
    int rawScrolled = 0;
    if (oldBox && newBox) {
        const QTextCursor selection = oldBox->textCursor();
        // characterCount includes the document's closing paragraph separator, so the last cursor
        // position is one less. For example, raw text "{}" gives a count of 3 and an end of 2, so
        // an old selection anchored at 40 is clamped to 2.
        const int end = static_cast<int>(newBox->document()->characterCount()) - 1;
        QTextCursor kept(newBox->document());
        kept.setPosition(std::min(selection.anchor(), end));
        kept.setPosition(std::min(selection.position(), end), QTextCursor::KeepAnchor);
        newBox->setTextCursor(kept);
        // The old box's scroll offset is kept here and applied only after the new layout is
        // active.
        rawScrolled = oldBox->verticalScrollBar()->value();
    }
    // The old content goes later: its raw-section button may be the one whose click got here.
    if (QWidget* old = scroll_->takeWidget()) old->deleteLater();
    scroll_->setWidget(stack);
    // The layout is activated so the scroll bars know the new content height before their values
    // are set. Without it, setValue would clamp to the empty widget's range.
    stack->layout()->activate();
    scroll_->verticalScrollBar()->setValue(scrolled);
    if (newBox) newBox->verticalScrollBar()->setValue(rawScrolled);
}

QWidget* GuardTabView::metaCard(const GuardContent& content) {
    auto* card = new Card(true);
    // Each block gets what its value needs when all fit, else a fair share: a short value leaves
    // its room to a long one.
    auto* stats = new QWidget;
    auto* line = new ShareRow(stats, 16);
    for (const auto& stat : content.summary) {
        const StatBlock block = statBlock(stat.label, stat.value, stat.mono);
        // Records the value label for the ageing timer. Each rebuild replaces it with the new
        // card's label.
        if (stat.label == "Last sync") lastSync_ = block.value;
        line->addShared(block.widget);
    }
    line->addSpring();
    QPushButton* refresh = textButton("Refresh");
    // The click only asks the model to re-read. A resulting change comes back through `changed`
    // and rebuilds the tab.
    QObject::connect(refresh, &QPushButton::clicked, this, [this] { model_.refresh(); });
    // Added as fixed, so the button stays whole while the stat blocks share and shrink.
    line->addFixed(refresh);
    card->column()->addWidget(stats);
    return card;
}

QWidget* GuardTabView::effectiveOriginsSection(const GuardContent& content) {
    Card* card = sectionCard("Effective config & origins",
                             "Merged result the hooks actually enforce — defaults + tenant + group + agent.");
    // With no effective file, the card holds only the wrapped explanation text, with no pills or
    // overrides.
    if (!content.effective) {
        QLabel* empty = label(kNoEffectiveText, 12, secondaryText());
        empty->setWordWrap(true);
        card->column()->addWidget(empty);
        return card;
    }
    auto* pills = new QWidget;
    auto* line = new ShareRow(pills, 6);
    for (const auto& pill : content.effective->pills)
        line->addShared(originPill(isolated(pill.kind) + " · " + std::to_string(*pill.count), pill.kind));
    line->addSpring();
    // The effective file's name sits after the spring and is elided in the middle when the pills
    // need the room.
    line->addShared(new ElidedLabel("via " + model_.effectiveFileName(), 11, secondaryText(), true));
    card->column()->addWidget(pills);
    // The heading and rows appear only when an override exists. Each row pairs the setting with a
    // pill for the origin kind that set it.
    if (!content.effective->overrides.empty()) {
        card->column()->addWidget(wrapped("Overridden by your tenant / group / agent:", 11, secondaryText()));
        for (const auto& [setting, kind] : content.effective->overrides)
            card->column()->addWidget(fileRow(fileValue(setting, 12, primaryText(), true), originPill(kind, kind)));
    }
    return card;
}

QWidget* GuardTabView::hooksConfigSection(const GuardContent& content) {
    Card* card = sectionCard("Claude Code hooks config", "Read by `tvx guard`-instrumented hooks at PreToolUse time.");
    // An empty config shows the placeholder, and the loop below then adds nothing.
    if (content.hooksConfig.empty()) card->column()->addWidget(label(kNoOverridesText, 12, secondaryText()));
    for (const auto& [key, value] : content.hooksConfig)
        card->column()->addWidget(
            fileRow(fileValue(key, 12, primaryText(), true), fileValue(value, 12, secondaryText(), true)));
    return card;
}

QWidget* GuardTabView::networkBlocksSection(const GuardContent& content) {
    Card* card = sectionCard("Network filter", "Read by the macOS system extension at flow time.");
    // Each of the three lists shows its title and item count, then every item on its own elided
    // line, with no cap on the number of items.
    for (const auto& list : content.network) {
        card->column()->addWidget(pairRow(label(list.title, 12, primaryText()),
                                          label(std::to_string(list.items.size()), 12, secondaryText())));
        for (const auto& item : list.items)
            card->column()->addWidget(fileValue(item, 11, primaryText(), true));
    }
    return card;
}

QWidget* GuardTabView::otherFieldsSection(const GuardContent& content) {
    Card* card = sectionCard("Other policy fields", "Counts only — expand the raw JSON below for details.");
    for (const auto& count : content.otherFields)
        card->column()->addWidget(pairRow(
            label(count.label, 12, primaryText()),
            label(std::to_string(count.count), 12, count.count == 0 ? secondaryText() : primaryText(), false, true)));
    return card;
}

QWidget* GuardTabView::rawSection(const GuardContent& content) {
    auto* section = new QWidget;
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    // The arrow and wording show the current state. A click flips it through setShowRaw, which
    // rebuilds the tab from inside this button's own click.
    QPushButton* toggle = textButton(showRaw_ ? "▾ Hide raw JSON" : "▸ Show raw JSON");
    toggle->setFlat(true);
    QObject::connect(toggle, &QPushButton::clicked, this, [this] { setShowRaw(!showRaw_); });
    auto* line = new QHBoxLayout;
    line->addWidget(toggle);
    line->addStretch(1);
    // Stretch factor 1 gives the path the leftover width, so a long path elides instead of pushing
    // the toggle aside.
    line->addWidget(new ElidedLabel(model_.path(), 11, secondaryText(), true), 1);
    column->addLayout(line);
    if (showRaw_) {
        // Selectable, copyable and plain: the file's text is never read as markup.
        auto* box = new QPlainTextEdit(QString::fromStdString(content.raw));
        // rebuild looks this name up in both the old and new stacks to carry the selection and
        // scroll position across.
        box->setObjectName("rawJSON");
        box->setReadOnly(true);
        box->setFont(textFont(11, false, true));
        // Capped at 280 px, so a long file scrolls inside the box rather than lengthening the tab.
        box->setMaximumHeight(280);
        QPalette boxPalette = box->palette();
        boxPalette.setColor(QPalette::Base, QColor(0, 0, 0, 90));
        boxPalette.setColor(QPalette::Text, primaryText());
        box->setPalette(boxPalette);
        column->addWidget(box);
    }
    return section;
}

}  // namespace tervix::app
