#pragma once

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>

#include "App/Tabs/Network/NetworkMonitorModel.h"

namespace tervix::app {

// The Network tab: header, the status card, the invariants card and the two buttons, drawn
// again from the managers' states on every refresh.
class NetworkMonitorView : public QWidget {
public:
    using Read = std::function<networkmonitor::States()>;
    using Perform = std::function<void(networkmonitor::Action)>;

    NetworkMonitorView(Read read, Perform perform, QWidget* parent = nullptr);

    // Re-evaluates every value from the current states.
    void refresh();

    [[nodiscard]] QPushButton* primaryButton() const { return primary_; }
    [[nodiscard]] QPushButton* proxyButton() const { return proxy_; }
    [[nodiscard]] QLabel* hintLabel() const { return hint_; }
    [[nodiscard]] QWidget* statusCard() const { return statusCard_; }
    [[nodiscard]] QWidget* invariantsCard() const { return invariantsCard_; }

private:
    Read read_;
    Perform perform_;
    QWidget* statusCard_ = nullptr;
    QVBoxLayout* statusLines_ = nullptr;
    QWidget* invariantsCard_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* proxy_ = nullptr;
    QPushButton* primary_ = nullptr;
};

}  // namespace tervix::app
