#pragma once

#include <QButtonGroup>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include "App/Inspection/CatalogTabModel.h"
#include "App/Inspection/ChangeSignal.h"
#include "App/Inspection/TabKit.h"
#include "App/Window/MainLoopTimer.h"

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

private:
    void refresh();
    [[nodiscard]] QWidget* body();

    CatalogTabModel& model_;
    tabkit::ElidedLabel* entries_ = nullptr;
    tabkit::ElidedLabel* lastSync_ = nullptr;
    QWidget* reload_ = nullptr;
    QWidget* fetch_ = nullptr;
    QButtonGroup* choices_ = nullptr;
    QLineEdit* search_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QPointer<QWidget> body_;
    ChangeSignal::Token subscription_;
    MainLoopTimer ageing_;
};

}  // namespace tervix::app
