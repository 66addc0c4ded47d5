#pragma once

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include "App/Tabs/Hooks/HooksModel.h"
#include "App/Tabs/Kit/ChangeSignal.h"

namespace tervix::app {

// The Hooks tab: the header and one card per tool's report, drawn again whenever the model
// publishes new reports.
class HooksInspectorView : public QWidget {
public:
    explicit HooksInspectorView(HooksModel& model, QWidget* parent = nullptr);

    // The card of each report, in the order of the reports.
    [[nodiscard]] QList<QWidget*> cards() const;

private:
    void refresh();

    HooksModel& model_;
    QVBoxLayout* column_ = nullptr;
    QPointer<QWidget> cards_;
    ChangeSignal::Token subscription_;
};

}  // namespace tervix::app
