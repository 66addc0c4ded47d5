#pragma once

#include <QButtonGroup>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <cstddef>
#include <string>
#include <vector>

#include "App/Common/MainLoopTimer.h"
#include "App/Tabs/Catalog/CatalogTabModel.h"
#include "App/Tabs/Kit/ChangeSignal.h"
#include "App/Tabs/Kit/TabKit.h"

namespace tervix::app {

// The Catalog tab: counts, source, search and the entry list, redrawn on every change of the
// model; "Last sync" keeps ageing between loads.
class CatalogTabView : public QWidget {
public:
    explicit CatalogTabView(CatalogTabModel& model, QWidget* parent = nullptr);

    [[nodiscard]] QLineEdit* searchField() const { return search_; }
    [[nodiscard]] QButtonGroup* sourceChoices() const { return choices_; }
    [[nodiscard]] QWidget* fetchButton() const { return fetch_; }
    [[nodiscard]] QWidget* reloadButton() const { return reload_; }

    [[nodiscard]] QScrollArea* list() const { return scroll_; }
    // How many entry rows exist: they are made a page at a time as the list scrolls.
    [[nodiscard]] std::size_t rowsMade() const { return rows_.size(); }

    // Rows made at once: more than the list's height, few enough to make well within a keystroke.
    static constexpr std::size_t kPage = 50;

private:
    class Row;
    void refresh();
    void showEntries(bool filterChanged);
    // Shows the first `count` matches, filling the rows from `from` on (those before show them).
    void showRows(std::size_t count, std::size_t from);
    void growNearTheEnd();

    CatalogTabModel& model_;
    tabkit::ElidedLabel* entries_ = nullptr;
    tabkit::ElidedLabel* lastSync_ = nullptr;
    QWidget* reload_ = nullptr;
    QWidget* fetch_ = nullptr;
    QButtonGroup* choices_ = nullptr;
    QLineEdit* search_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* empty_ = nullptr;
    QWidget* listCard_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* rowColumn_ = nullptr;
    // Made rows, reused for whatever the filter shows; those past `matches_` are hidden.
    std::vector<Row*> rows_;
    std::vector<QWidget*> pages_;
    std::vector<std::size_t> matches_;
    std::size_t shownRows_ = 0;
    // What the rows were last filled from, so a publication that changes none of it leaves them.
    std::vector<LocalCatalogEntry> shownEntries_;
    std::string shownSearch_;
    std::string shownSource_;
    ChangeSignal::Token subscription_;
    MainLoopTimer ageing_;
};

}  // namespace tervix::app
