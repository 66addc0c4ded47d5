/*
 * Declares the Guard tab widget. It holds the model by reference, a scroll area whose single child
 * rebuild() replaces, the raw-JSON toggle state, and the ageing timer that keeps one label current
 * between rebuilds.
 */
#pragma once

#include <QPointer>
#include <QScrollArea>
#include <QWidget>
#include <memory>

#include "App/Common/MainLoopTimer.h"
#include "App/Tabs/Guard/GuardTabModel.h"
#include "App/Tabs/Kit/ChangeSignal.h"
#include "App/Tabs/Kit/TabKit.h"

namespace tervix::app {

// The Guard tab, drawn anew from the model whenever one of its files is published; "Last sync"
// keeps ageing between loads.
class GuardTabView : public QWidget {
public:
    explicit GuardTabView(GuardTabModel& model, QWidget* parent = nullptr);

    [[nodiscard]] bool showRaw() const { return showRaw_; }
    void setShowRaw(bool show);

private:
    void rebuild();
    [[nodiscard]] QWidget* metaCard(const GuardContent& content);
    [[nodiscard]] QWidget* effectiveOriginsSection(const GuardContent& content);
    [[nodiscard]] QWidget* hooksConfigSection(const GuardContent& content);
    [[nodiscard]] QWidget* networkBlocksSection(const GuardContent& content);
    [[nodiscard]] QWidget* otherFieldsSection(const GuardContent& content);
    [[nodiscard]] QWidget* rawSection(const GuardContent& content);

    GuardTabModel& model_;
    QScrollArea* scroll_;
    // The raw JSON starts hidden.
    bool showRaw_ = false;
    // A QPointer, so it turns null once a rebuild's old content is deleted, until metaCard records
    // the new label.
    QPointer<tabkit::ElidedLabel> lastSync_;
    ChangeSignal::Token subscription_;
    MainLoopTimer ageing_;
};

}  // namespace tervix::app
