/*
 * Builds the Catalog tab's widgets over a CatalogTabModel and keeps them in step with its change
 * signal. The constructor lays out the header, a stats card with Reload and Fetch, the source
 * segments and search field, an empty-state card and a scrolling list. It then subscribes refresh
 * and calls it once. refresh updates the counts and switches between the empty card and the list,
 * refilling rows only when the entries, search or source differ from what was last shown. Rows are
 * made a page at a time, off the shown list. Scrolling near the end fills the next page, and rows
 * past the match count are hidden rather than destroyed.
 */
#include "App/Tabs/Catalog/CatalogTabView.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>

#include "App/Theme/Palette.h"

namespace tervix::app {

using namespace tabkit;

namespace {

constexpr int kServiceWidth = 140;
constexpr int kTagWidth = 80;
constexpr int kSourceWidth = 110;

// A row on white at `tint`: service and tag in their fixed columns, the domain taking the rest,
// the source pill at the left of its column. Values from the file are shortened in the middle to
// fit their column, never pushing the next one off the window.
QWidget* rowShell(QWidget* row, QWidget* service, QWidget* domain, QWidget* tag, QWidget* source, double tint,
                  int vertical) {
    // The header passes tint 0.03 and entry rows pass 0.01, so the header stands out slightly.
    row->setAutoFillBackground(true);
    QPalette shade = row->palette();
    shade.setColor(QPalette::Window, whiteAt(tint));
    row->setPalette(shade);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(10, vertical, 10, vertical);
    service->setFixedWidth(kServiceWidth);
    tag->setFixedWidth(kTagWidth);
    // With a zero minimum, the domain can shrink below its text, so the fixed columns keep their
    // widths on a narrow window.
    domain->setMinimumWidth(0);
    // The wrapper holds the column width while the stretch keeps the pill at its own size on the
    // left.
    auto* sourceCell = new QWidget;
    sourceCell->setFixedWidth(kSourceWidth);
    auto* sourceLine = new QHBoxLayout(sourceCell);
    sourceLine->setContentsMargins(0, 0, 0, 0);
    sourceLine->addWidget(source);
    sourceLine->addStretch(1);
    line->addWidget(service);
    // Stretch factor 1 gives the domain all the width the fixed columns leave.
    line->addWidget(domain, 1);
    line->addWidget(tag);
    line->addWidget(sourceCell);
    return row;
}

}  // namespace

class CatalogTabView::Row : public QWidget {
public:
    Row()
        : service_(new ElidedLabel("", 12, primaryText())),
          domain_(new ElidedLabel("", 12, primaryText(), true)),
          tag_(new ElidedLabel("", 12, primaryText())),
          pill_(new CapsulePill("", Hue::grey, 9, CapsulePill::kFileTextMaxWidth)) {
        // Rows start blank; fill gives them their text each time the filter assigns them an entry.
        rowShell(this, service_, domain_, tag_, pill_, 0.01, 4);
    }

    void fill(const LocalCatalogEntry& entry) {
        service_->setFullText(QString::fromStdString(entry.service_name));
        domain_->setFullText(QString::fromStdString(entry.domain));
        // An entry without a tag shows an empty tag cell.
        tag_->setFullText(QString::fromStdString(entry.tag.value_or("")));
        const SourcePill pill = sourcePill(entry.source);
        pill_->setPill(pill.text, pill.hue);
    }

private:
    ElidedLabel* service_;
    ElidedLabel* domain_;
    ElidedLabel* tag_;
    CapsulePill* pill_;
};

CatalogTabView::CatalogTabView(CatalogTabModel& model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      ageing_(kAgeingInterval, [this] { lastSync_->setFullText(QString::fromStdString(model_.lastSync())); }) {
    column_ = darkTabColumn(this);

    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    header->addWidget(label("AI Service Catalog", 17, primaryText(), true));
    header->addWidget(label("Domains the network monitor identifies as AI services. Synced from the controlplane.", 12,
                            secondaryText()));
    column_->addLayout(header);

    auto* meta = new Card(false, 12);
    auto* metaLine = new QHBoxLayout;
    metaLine->setSpacing(16);
    const StatBlock entries = statBlock("Entries", "", false);
    const StatBlock lastSync = statBlock("Last sync", "", false);
    const StatBlock source = statBlock("Source", model_.path(), true);
    entries_ = entries.value;
    lastSync_ = lastSync.value;
    metaLine->addWidget(entries.widget);
    metaLine->addWidget(lastSync.widget);
    metaLine->addWidget(source.widget, 1);
    auto* reload = textButton("Reload");
    auto* fetch = textButton("Fetch from cloud");
    reload_ = reload;
    fetch_ = fetch;
    // Reload forces the watcher to check the file now; Fetch runs the model's fetch action.
    QObject::connect(reload, &QPushButton::clicked, this, [this] { model_.reload(); });
    QObject::connect(fetch, &QPushButton::clicked, this, [this] { model_.fetch(); });
    metaLine->addWidget(reload);
    metaLine->addWidget(fetch);
    meta->column()->addLayout(metaLine);
    column_->addWidget(meta);

    auto* filters = new QHBoxLayout;
    auto* segments = new QWidget;
    segments->setMaximumWidth(360);
    auto* segmentLine = new QHBoxLayout(segments);
    segmentLine->setContentsMargins(0, 0, 0, 0);
    segmentLine->setSpacing(0);
    choices_ = new QButtonGroup(this);
    for (const auto& [title, value] : {std::pair{"All", "all"}, {"System", "system"}, {"Tenant", "tenant"}}) {
        auto* choice = textButton(title);
        choice->setCheckable(true);
        // On the dark palette a pressed-in face hardly shows: the chosen segment takes the accent.
        QObject::connect(choice, &QPushButton::toggled, choice, [choice](bool on) {
            QPalette tint;  // empty: the segment takes its parent's again
            if (on) tint.setColor(QPalette::Button, toQColor(kAccent).darker(250));
            choice->setPalette(tint);
        });
        // The segment matching the model's current filter starts checked, so with "all" the All
        // segment is chosen.
        choice->setChecked(model_.sourceFilter() == value);
        // The filter value rides on the button and is read back when the group reports a click.
        choice->setProperty("sourceFilter", value);
        choices_->addButton(choice);
        segmentLine->addWidget(choice);
    }
    // Only user clicks reach the model; the setChecked calls above do not emit buttonClicked.
    QObject::connect(choices_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* choice) {
        model_.setSourceFilter(choice->property("sourceFilter").toString().toStdString());
    });
    filters->addWidget(segments);
    filters->addStretch(1);
    search_ = new QLineEdit;
    search_->setPlaceholderText("Search…");
    search_->setMaximumWidth(200);
    search_->setFont(textFont(12));
    // Every keystroke sets the search, which notifies the model, which triggers refresh.
    QObject::connect(search_, &QLineEdit::textChanged, this,
                     [this](const QString& text) { model_.setSearch(text.toStdString()); });
    filters->addWidget(search_);
    column_->addLayout(filters);

    // The empty text and the list both stay; a refresh shows one of them.
    auto* empty = new Card(false, 20);
    QLabel* emptyText = label(kCatalogEmptyText, 12, secondaryText());
    emptyText->setWordWrap(true);
    empty->column()->addWidget(emptyText);
    empty->column()->addStretch(1);
    empty_ = empty;
    column_->addWidget(empty_, 1);

    auto* listCard = new Card(false, 0);
    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget;
    rowColumn_ = new QVBoxLayout(list);
    rowColumn_->setContentsMargins(0, 0, 0, 0);
    rowColumn_->setSpacing(0);
    // The header row goes through the same shell as entry rows, so its columns line up with
    // theirs, with a little more vertical padding.
    rowColumn_->addWidget(rowShell(new QWidget, label("SERVICE", 10, secondaryText()),
                                   label("DOMAIN", 10, secondaryText()), label("TAG", 10, secondaryText()),
                                   label("SOURCE", 10, secondaryText()), 0.03, 6));
    // The closing stretch keeps rows at the top; pages are inserted just before it.
    rowColumn_->addStretch(1);
    QPalette clear = list->palette();
    clear.setColor(QPalette::Window, Qt::transparent);
    list->setPalette(clear);
    scroll_->setWidget(list);
    scroll_->viewport()->setAutoFillBackground(false);
    // Every scroll movement checks whether another page is due.
    QObject::connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { growNearTheEnd(); });
    listCard->column()->addWidget(scroll_);
    listCard_ = listCard;
    column_->addWidget(listCard_, 1);

    subscription_ = model_.changed.subscribe([this] { refresh(); });
    // On this first call the shown source is empty and the model's is "all", so the filter counts
    // as changed and the first page is built.
    refresh();
}

void CatalogTabView::refresh() {
    entries_->setFullText(QString::number(model_.entries().size()));
    lastSync_->setFullText(QString::fromStdString(model_.lastSync()));
    const bool none = model_.entries().empty();
    empty_->setVisible(none);
    listCard_->setVisible(!none);
    const bool filterChanged = model_.search() != shownSearch_ || model_.sourceFilter() != shownSource_;
    // Whole entry lists are compared, so a reload with identical contents leaves the rows and
    // scroll place untouched.
    if (!filterChanged && model_.entries() == shownEntries_) return;
    showEntries(filterChanged);
}

// A new filter starts at the top with one page; new entries under the same filter keep the rows
// made so far and the place the reader scrolled to.
void CatalogTabView::showEntries(bool filterChanged) {
    shownEntries_ = model_.entries();
    shownSearch_ = model_.search();
    shownSource_ = model_.sourceFilter();
    matches_ = model_.filteredPositions();
    // With 120 rows shown and the same filter, new entries keep 120 rows, capped at the match
    // count. A changed filter drops back to 50.
    const std::size_t wanted = filterChanged ? kPage : std::max(shownRows_, kPage);
    // Filling from 0 refreshes every shown row, since the entries or matches may all have moved.
    showRows(std::min(wanted, matches_.size()), 0);
    if (filterChanged) scroll_->verticalScrollBar()->setValue(0);
}

void CatalogTabView::showRows(std::size_t count, std::size_t from) {
    // Rows come in pages made whole before they join the list: showing rows one by one in a
    // shown list lays it out again for each, which grows with the list.
    while (rows_.size() < count) {
        auto* page = new QWidget;
        auto* pageColumn = new QVBoxLayout(page);
        pageColumn->setContentsMargins(0, 0, 0, 0);
        pageColumn->setSpacing(0);
        for (std::size_t made = 0; made < kPage; ++made) {
            rows_.push_back(new Row);
            pageColumn->addWidget(rows_.back());
        }
        pages_.push_back(page);
        // The page stays hidden until the visibility pass below decides it.
        page->hide();
        rowColumn_->insertWidget(rowColumn_->count() - 1, page);  // before the closing stretch
    }
    // Rows before `from` keep their content. Rows from `from` to `count` are filled, and those
    // past `count` are hidden.
    for (std::size_t at = from; at < rows_.size(); ++at) {
        const bool shown = at < count;
        if (shown) rows_[at]->fill(shownEntries_[matches_[at]]);
        // Visibility is set only when it changes, sparing a layout pass for rows already in the
        // right state.
        if (rows_[at]->isHidden() == shown) rows_[at]->setVisible(shown);
    }
    for (std::size_t page = 0; page < pages_.size(); ++page) {
        // A page shows when its first row is shown. For a count of 120 with pages of 50, pages
        // starting at 0, 50 and 100 show, and rows 120 to 149 stay hidden inside the third.
        const bool shown = page * kPage < count;
        if (pages_[page]->isHidden() == shown) pages_[page]->setVisible(shown);
    }
    shownRows_ = count;
}

void CatalogTabView::growNearTheEnd() {
    QScrollBar* bar = scroll_->verticalScrollBar();
    // The list grows only while matches remain unshown and the bar is within one page step of its
    // end. For example, with a maximum of 1000 and a step of 300, it grows from 700 on.
    if (shownRows_ >= matches_.size() || bar->value() < bar->maximum() - bar->pageStep()) return;
    // Filling starts at the old row count, so the rows already shown are not filled again.
    showRows(std::min(shownRows_ + kPage, matches_.size()), shownRows_);
}

}  // namespace tervix::app
