#pragma once

#include <QVBoxLayout>
#include <QWidget>
#include <string>
#include <vector>

#include "App/Tabs/Hooks/HooksModel.h"
#include "App/Tabs/Kit/ChangeSignal.h"

namespace tervix::app {

// The Hooks tab: the header and one card per tool's report. A card is drawn again only when the
// model publishes its report changed (with a new id), and lists at most HookToolReport::kMaxRows
// rows.
class HooksInspectorView : public QWidget {
public:
    explicit HooksInspectorView(HooksModel& model, QWidget* parent = nullptr);

    // The card of each report, in the order of the reports.
    [[nodiscard]] QList<QWidget*> cards() const;

private:
    void refresh();

    struct Shown {
        std::string reportId;
        QWidget* card;
    };

    HooksModel& model_;
    QVBoxLayout* column_ = nullptr;
    QVBoxLayout* stack_ = nullptr;  // the cards' column
    std::vector<Shown> shown_;      // each report's card, in the order of the reports
    ChangeSignal::Token subscription_;
};

}  // namespace tervix::app
