/*
 * Builds the catalog tab's widgets over a CatalogTabModel and keeps them in step with it. The
 * constructor lays out a fixed header, a stats card with Reload and Fetch buttons, and a filter
 * row whose segment buttons and search field write straight into the model. The model's changed
 * notification calls refresh, which updates the counts and replaces the list body as a whole. A
 * one-second timer re-reads only the model's last-sync text, so that value updates even when no
 * change is announced.
 */
#include "App/Inspection/CatalogTabView.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>

#include "App/Window/Palette.h"

namespace tervix::app {

using namespace tabkit;

namespace {

// The period at which the last-sync text is re-read.
constexpr std::chrono::milliseconds kAgeingInterval{1000};
// These fixed widths are shared by the header row and every entry row, so the columns line up; the
// domain column takes whatever width is left.
constexpr int kServiceWidth = 140;
constexpr int kTagWidth = 80;
constexpr int kSourceWidth = 110;

// One list row on white at `tint`: service, domain (taking the rest), tag, source.
QWidget* listRow(QWidget* service, QWidget* domain, QWidget* tag, QWidget* source, double tint, int vertical) {
    auto* out = new QWidget;
    // Auto-fill with the palette's Window colour gives each row its own tinted background: the
    // header uses 0.03 and entries 0.01.
    out->setAutoFillBackground(true);
    QPalette shade = out->palette();
    shade.setColor(QPalette::Window, whiteAt(tint));
    out->setPalette(shade);
    auto* line = new QHBoxLayout(out);
    line->setContentsMargins(10, vertical, 10, vertical);
    service->setFixedWidth(kServiceWidth);
    tag->setFixedWidth(kTagWidth);
    // The pill sits in a fixed-width cell followed by a stretch, so it keeps its natural size and
    // stays left-aligned instead of filling the cell.
    auto* sourceCell = new QWidget;
    sourceCell->setFixedWidth(kSourceWidth);
    auto* sourceLine = new QHBoxLayout(sourceCell);
    sourceLine->setContentsMargins(0, 0, 0, 0);
    sourceLine->addWidget(source);
    sourceLine->addStretch(1);
    line->addWidget(service);
    line->addWidget(domain, 1);
    line->addWidget(tag);
    line->addWidget(sourceCell);
    return out;
}

QPushButton* button(const char* text) {
    auto* out = new QPushButton(text);
    out->setFont(textFont(12));
    return out;
}

}  // namespace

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
    // Entries and Last sync start empty, and refresh fills them at the end of the constructor;
    // only their value widgets are kept.
    const StatBlock entries = statBlock("Entries", "", false);
    const StatBlock lastSync = statBlock("Last sync", "", false);
    // The source path is read only here; refresh never updates it.
    const StatBlock source = statBlock("Source", model_.path(), true);
    entries_ = entries.value;
    lastSync_ = lastSync.value;
    metaLine->addWidget(entries.widget);
    metaLine->addWidget(lastSync.widget);
    metaLine->addWidget(source.widget, 1);
    auto* reload = button("Reload");
    auto* fetch = button("Fetch from cloud");
    reload_ = reload;
    fetch_ = fetch;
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
    // Each segment stores its model value as a property, so one group handler can pass it on. The
    // segment matching the model's current filter starts checked, and the group is exclusive by
    // default.
    for (const auto& [title, value] : {std::pair{"All", "all"}, {"System", "system"}, {"Tenant", "tenant"}}) {
        auto* choice = button(title);
        choice->setCheckable(true);
        choice->setChecked(model_.sourceFilter() == value);
        choice->setProperty("sourceFilter", value);
        choices_->addButton(choice);
        segmentLine->addWidget(choice);
    }
    QObject::connect(choices_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* choice) {
        model_.setSourceFilter(choice->property("sourceFilter").toString().toStdString());
    });
    filters->addWidget(segments);
    filters->addStretch(1);
    search_ = new QLineEdit;
    search_->setPlaceholderText("Search…");
    search_->setMaximumWidth(200);
    search_->setFont(textFont(12));
    // Each edit passes the whole field text to the model, not just the change.
    QObject::connect(search_, &QLineEdit::textChanged, this,
                     [this](const QString& text) { model_.setSearch(text.toStdString()); });
    filters->addWidget(search_);
    column_->addLayout(filters);

    // Subscribing before the first refresh means every change the model announces from now on
    // rebuilds the view.
    subscription_ = model_.changed.subscribe([this] { refresh(); });
    refresh();
}

void CatalogTabView::refresh() {
    entries_->setFullText(QString::number(model_.entries().size()));
    lastSync_->setFullText(QString::fromStdString(model_.lastSync()));
    // Deleting the old body also removes it from the layout. On the first call the pointer is
    // null, and deleting it does nothing.
    delete body_.data();
    body_ = body();
    // Added last with stretch 1, so the body sits below the header, stats and filters and takes
    // the remaining height.
    column_->addWidget(body_, 1);
}

QWidget* CatalogTabView::body() {
    // Checks all entries, while the list below shows only the filtered ones. An empty catalog
    // therefore gets this message, but a filter matching nothing shows just the header row.
    if (model_.entries().empty()) {
        auto* card = new Card(false, 20);
        QLabel* empty = label(kCatalogEmptyText, 12, secondaryText());
        empty->setWordWrap(true);
        card->column()->addWidget(empty);
        card->column()->addStretch(1);
        return card;
    }
    auto* card = new Card(false, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    // The header row uses the same column widths as the entries, with a stronger tint and 6 px
    // vertical padding.
    rows->addWidget(listRow(label("SERVICE", 10, secondaryText()), label("DOMAIN", 10, secondaryText()),
                            label("TAG", 10, secondaryText()), label("SOURCE", 10, secondaryText()), 0.03, 6));
    // One row per filtered entry; a missing tag shows as empty text, and sourcePill supplies the
    // pill's text and hue.
    for (const auto& entry : model_.filtered()) {
        const SourcePill pill = sourcePill(entry.source);
        rows->addWidget(listRow(
            label(entry.service_name, 12, primaryText()), label(entry.domain, 12, primaryText(), false, true),
            label(entry.tag.value_or(""), 12, primaryText()), new CapsulePill(pill.text, pill.hue, 9), 0.01, 4));
    }
    rows->addStretch(1);
    // The list's background is made transparent and the viewport stops painting, so the card shows
    // through around the tinted rows.
    QPalette clear = list->palette();
    clear.setColor(QPalette::Window, Qt::transparent);
    list->setPalette(clear);
    scroll->setWidget(list);
    scroll->viewport()->setAutoFillBackground(false);
    card->column()->addWidget(scroll);
    return card;
}

}  // namespace tervix::app
