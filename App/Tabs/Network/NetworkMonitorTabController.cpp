/*
 * Builds the Network tab's panel around a NetworkMonitorView and ties it to four managers: two
 * extension controls and two configuration controls. The view pulls their states through states()
 * and hands button presses back through perform(), which turns each Action into one manager call.
 * A change reported by any manager only schedules a redraw on the main loop, and the two
 * extensions are also polled on a timer.
 */
#include "App/Tabs/Network/NetworkMonitorTabController.h"

#include <QShortcut>
#include <QVBoxLayout>

namespace tervix::app {

NetworkMonitorTabController::NetworkMonitorTabController(const QRect& frame)
    : NetworkMonitorTabController(frame, NetworkManagerFactory::system()) {}

NetworkMonitorTabController::NetworkMonitorTabController(const QRect& frame, const NetworkManagerFactory& factory)
    : TabPanel(frame),
      extensionManager(factory.extension(networkmonitor::kFilterExtensionID)),
      filterManager(factory.filter()),
      proxyExtensionManager(factory.extension(networkmonitor::kProxyExtensionID)),
      proxyManager(factory.proxy()) {
    // The view never holds the managers: it reads states and performs actions only through these
    // two callbacks, both of which capture this.
    view = new NetworkMonitorView([this] { return states(); },
                                  [this](networkmonitor::Action action) { perform(action); }, panel);
    auto* fill = new QVBoxLayout(panel);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(view);
    // A manager may report a change from any thread, so its callback only schedules a redraw
    // instead of touching widgets directly.
    for (ExtensionControl* manager : {extensionManager.get(), proxyExtensionManager.get()})
        manager->onChange([this] { redrawLater(); });
    for (ConfigurationControl* manager : {filterManager.get(), proxyManager.get()})
        manager->onChange([this] { redrawLater(); });
    // Return is the primary button only while this tab is shown and the button can be pressed.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // A window shortcut fires wherever focus is in the window, which is why the handler checks
        // that this panel is visible before clicking; Key_Enter covers the keypad key.
        auto* shortcut = new QShortcut(QKeySequence(key), panel, nullptr, nullptr, Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, panel, [this] {
            if (panel->isVisible() && view->primaryButton()->isEnabled()) view->primaryButton()->click();
        });
    }

    // Both extensions are asked at once, so real states arrive before the timer's first tick five
    // seconds later.
    startRefreshing();
    if (!factory.isManaged()) proxyExtensionManager->activate();
}

void NetworkMonitorTabController::startRefreshing() {
    extensionManager->refreshState();
    proxyExtensionManager->refreshState();
    replaceTimer(refreshTimer, kRefreshInterval, [this] {
        extensionManager->refreshState();
        proxyExtensionManager->refreshState();
    });
}

networkmonitor::States NetworkMonitorTabController::states() const {
    return {extensionManager->state(), filterManager->state(), proxyExtensionManager->state(), proxyManager->state()};
}

void NetworkMonitorTabController::perform(networkmonitor::Action action) {
    switch (action) {
        case networkmonitor::Action::nothing:
            return;
        case networkmonitor::Action::activateExtension:
            return extensionManager->activate();
        case networkmonitor::Action::enableFilter:
            return filterManager->enable();
        case networkmonitor::Action::activateProxyExtension:
            return proxyExtensionManager->activate();
        case networkmonitor::Action::enableProxy:
            return proxyManager->enable();
    }
}

void NetworkMonitorTabController::redrawLater() {
    // alive_ is destroyed with the controller, so a redraw posted before destruction but run after
    // it finds the weak pointer expired and leaves view and this untouched.
    post_([alive = std::weak_ptr<char>(alive_), this] {
        if (!alive.expired()) view->refresh();
    });
}

}  // namespace tervix::app
