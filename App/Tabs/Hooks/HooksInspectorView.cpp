/*
 * Draws the Hooks tab: a title and explanation, then one card per HookToolReport from the model,
 * inside a vertical scroll area. refresh() runs at construction and on each model change. It
 * compares each report's id with the card shown at the same position, builds only the cards that
 * differ and deletes surplus ones. A card shows a status dot and text coloured by statusHue, the
 * file path, and then either cardMessage's text or a table of rows, followed by an "and N more"
 * line when entries were cut.
 */
#include "App/Tabs/Hooks/HooksInspectorView.h"

#include <QHBoxLayout>
#include <QScrollArea>

#include "App/Tabs/Kit/TabKit.h"
#include "App/Theme/Palette.h"

namespace tervix::app {

using namespace tabkit;

namespace {

// Fixed widths keep the event and matcher columns aligned between the header and every row, across
// all cards.
constexpr int kEventWidth = 130;
constexpr int kMatcherWidth = 120;

// The neutral grey of a missing or empty file: white at half strength.
QColor reportColour(Hue hue) {
    return hue == Hue::grey ? QColor::fromRgbF(0.5, 0.5, 0.5) : hueColour(hue);
}

QLabel* fixed(QLabel* cell, int width) {
    cell->setFixedWidth(width);
    return cell;
}

QWidget* entryTable(const HookToolReport& report) {
    auto* table = new QWidget;
    auto* rows = new QVBoxLayout(table);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(4);
    auto* header = new QWidget;
    auto* headerLine = lineLayout(header, 8);
    // The 6 px spacer matches the 6 px status dot that starts each row, so the header names sit
    // over their cells.
    auto* spacer = new QWidget;
    spacer->setFixedWidth(6);
    headerLine->addWidget(spacer);
    headerLine->addWidget(fixed(label("EVENT", 9, secondaryText()), kEventWidth));
    headerLine->addWidget(fixed(label("MATCHER", 9, secondaryText()), kMatcherWidth));
    headerLine->addWidget(label("COMMAND", 9, secondaryText()), 1);
    headerLine->addWidget(label("T/O", 9, secondaryText()));
    rows->addWidget(header);
    for (const HookEntryRow& entry : report.entries) {
        auto* row = new QWidget;
        row->setObjectName("hookRow");
        auto* cells = lineLayout(row, 8);
        // An event that is not valid for the tool gets a red dot and red event text. A valid one
        // gets a green dot.
        cells->addWidget(new StatusDot(entry.validForTool ? Hue::green : Hue::red, 6), 0, Qt::AlignVCenter);
        QLabel* event = fixed(
            new ElidedLabel(entry.event, 11, entry.validForTool ? primaryText() : hueColour(Hue::red)), kEventWidth);
        QFont medium = event->font();
        medium.setWeight(QFont::Medium);
        event->setFont(medium);
        cells->addWidget(event);
        // Events and matchers are the file's own text: cut in the middle to their column.
        cells->addWidget(fixed(new ElidedLabel(matcherText(entry.matcher), 10, secondaryText()), kMatcherWidth));
        auto* command = new ElidedLabel(entry.command, 10, secondaryText(), true);
        // The command can be selected, so it can be copied from the card.
        command->setTextInteractionFlags(Qt::TextSelectableByMouse);
        cells->addWidget(command, 1);
        cells->addWidget(label(timeoutText(entry.timeout), 10, secondaryText()));
        rows->addWidget(row);
    }
    // The line appears only when entryCount exceeds the rows kept. For example, 25 entries with 20
    // kept read "and 5 more".
    if (const auto more = moreRowsText(report)) {
        QLabel* rest = label(*more, 10, secondaryText());
        rest->setObjectName("moreRows");
        rows->addWidget(rest);
    }
    return table;
}

QWidget* toolCard(const HookToolReport& report) {
    auto* card = new Card(true);
    card->setObjectName("toolCard");
    card->column()->setSpacing(10);
    // One colour serves the dot and the status text, so both always agree.
    const QColor colour = reportColour(statusHue(report));
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    top->addWidget(new StatusDot(colour, 8), 0, Qt::AlignVCenter);
    top->addWidget(label(report.tool, 13, primaryText(), true));
    top->addStretch(1);
    QLabel* status = label(statusText(report), 11, colour);
    status->setObjectName("status");
    top->addWidget(status);
    card->column()->addLayout(top);
    QLabel* path = label(report.path, 10, secondaryText(), false, true);
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    path->setWordWrap(true);
    card->column()->addWidget(path);
    // A message replaces the table for a file that is too large, rejected, missing or without
    // hooks. Only parse errors are shown in red.
    if (const auto message = cardMessage(report)) {
        QLabel* text = label(*message, 11, report.parseError ? hueColour(Hue::red) : secondaryText());
        text->setObjectName("message");
        text->setWordWrap(true);
        card->column()->addWidget(text);
    } else {
        card->column()->addWidget(entryTable(report));
    }
    return card;
}

}  // namespace

HooksInspectorView::HooksInspectorView(HooksModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    QPalette dark = palette();
    dark.setColor(QPalette::Window, background());
    setPalette(dark);
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    QPalette clear = content->palette();
    // The content is transparent, and so is the viewport further down, so the tab's own dark
    // background shows through.
    clear.setColor(QPalette::Window, Qt::transparent);
    content->setPalette(clear);
    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(20, 20, 20, 20);
    column_->setSpacing(16);
    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    header->addWidget(label(kHooksTitle, 17, primaryText(), true));
    QLabel* explanation = label(kHooksExplanation, 12, secondaryText());
    explanation->setWordWrap(true);
    header->addWidget(explanation);
    column_->addLayout(header);
    auto* cards = new QWidget;
    stack_ = new QVBoxLayout(cards);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(16);
    column_->addWidget(cards);
    // The stretch keeps the cards at the top when they are shorter than the window.
    column_->addStretch(1);
    scroll->setWidget(content);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);

    subscription_ = model_.changed.subscribe([this] { refresh(); });
    refresh();
}

QList<QWidget*> HooksInspectorView::cards() const {
    QList<QWidget*> cards;
    for (const Shown& shown : shown_)
        cards.append(shown.card);
    return cards;
}

// stack_ holds only cards, so its indices match shown_. For example, with ids [a,b,c] shown and
// [a,b2,c] published, index 1 gets the new card inserted before the old b, then b is deleted,
// leaving [a,b2,c].
void HooksInspectorView::refresh() {
    // A report that kept its id holds what its card shows: only the others are drawn again.
    const std::vector<HookToolReport>& reports = model_.reports();
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (i < shown_.size() && shown_[i].reportId == reports[i].id) continue;
        QWidget* card = toolCard(reports[i]);
        stack_->insertWidget(static_cast<int>(i), card);
        if (i < shown_.size()) {
            delete shown_[i].card;
            shown_[i] = {reports[i].id, card};
        } else {
            shown_.push_back({reports[i].id, card});
        }
    }
    // When there are fewer reports than cards, the trailing cards are deleted.
    while (shown_.size() > reports.size()) {
        delete shown_.back().card;
        shown_.pop_back();
    }
}

}  // namespace tervix::app
