#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Tabs/Activity/ActivityTabController.h"
#include "App/Tabs/Captures/CapturesTabController.h"
#include "App/Tabs/Catalog/CatalogTabController.h"
#include "App/Tabs/Guard/GuardTabController.h"
#include "App/Tabs/Hooks/HooksInspectorTabController.h"
#include "App/Tabs/Network/NetworkMonitorTabController.h"
#include "App/Window/TabButton.h"

namespace tervix::app {

// The window's header, tab strip and one panel per tab, and which of them is shown. It lives
// on the main thread, as long as the window's content view it fills.
class WindowShell {
public:
    struct Hooks {
        // Rebuilds the Trouble tab each time it is chosen.
        std::function<void()> renderTroubleshootTab;
        // The Captures tab's credentials at the moment of each fetch.
        CapturesLoader::Credentials credentials;
        std::shared_ptr<CatalogSyncer> catalogSyncer;
        // The folder holding logo.png, and the bundle's short version.
        std::optional<std::string> resourcesDirectory;
        std::optional<std::string> shortVersion;
    };

    WindowShell(QWidget* content, Hooks hooks);

    // Header, tabs, separator and panels, replacing whatever the content view held.
    void buildShell();
    void tabClicked(TabButton& button);
    // Shows tab `index`'s panel and starts or stops the refreshers that follow the selection.
    void selectTab(int index);

    [[nodiscard]] QWidget* panelOf(int index) const;

    // While the window is hidden no tab refreshes: every refresher stops, and when the window
    // shows again each refreshes once and goes on as before. The window's own hide and show
    // events call these.
    void pauseRefreshers();
    void resumeRefreshers();
    [[nodiscard]] bool refreshersPaused() const { return paused_; }

    int selectedTab = 0;
    std::vector<TabButton*> tabButtons;
    QPointer<QWidget> setupPanel;
    QPointer<QWidget> troubleshootPanel;
    std::unique_ptr<NetworkMonitorTabController> networkMonitorTab;
    std::unique_ptr<GuardTabController> guardTab;
    std::unique_ptr<CatalogTabController> catalogTab;
    std::unique_ptr<CapturesTabController> capturesTab;
    std::unique_ptr<ActivityTabController> activityTab;
    std::unique_ptr<HooksInspectorTabController> hooksTab;

private:
    void buildHeader();
    void buildTabs();
    void buildPanels();

    QPointer<QWidget> content_;
    Hooks hooks_;
    std::unique_ptr<QObject> visibilityWatch_;
    bool paused_ = false;
};

}  // namespace tervix::app
