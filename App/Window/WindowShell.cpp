#include "App/Window/WindowShell.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPixmap>

#include "App/Common/Globals.h"
#include "App/Theme/Palette.h"
#include "Platform/Qt/QtText.h"

namespace tervix::app {

namespace {

// Places `widget` at a bottom-up frame of a parent `parentHeight` high.
void place(QWidget* widget, Frame frame, int parentHeight) {
    const Frame qt = toQtFrame(frame, parentHeight);
    widget->setGeometry(qt.x, qt.y, qt.width, qt.height);
}

QRect qtRect(Frame frame, int parentHeight) {
    const Frame qt = toQtFrame(frame, parentHeight);
    return {qt.x, qt.y, qt.width, qt.height};
}

QLabel* label(QWidget* parent, const QString& text, int pixelSize, QFont::Weight weight, const QColor& colour) {
    auto* view = new QLabel(parent);
    // The version comes from the bundle's Info.plist: shown as written.
    view->setTextFormat(Qt::PlainText);
    view->setText(text);
    QFont font = view->font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    view->setFont(font);
    setLabelColour(view, colour);
    return view;
}

// Tells the shell when its window is hidden (closed, minimised) or shown again.
class VisibilityWatch : public QObject {
public:
    explicit VisibilityWatch(WindowShell& shell) : shell_(shell) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide) shell_.pauseRefreshers();
        if (event->type() == QEvent::Show) shell_.resumeRefreshers();
        return QObject::eventFilter(watched, event);
    }

private:
    WindowShell& shell_;
};

}  // namespace

WindowShell::WindowShell(QWidget* content, Hooks hooks)
    : content_(content), hooks_(std::move(hooks)), visibilityWatch_(std::make_unique<VisibilityWatch>(*this)) {
    if (content_) content_->installEventFilter(visibilityWatch_.get());
}

void WindowShell::buildShell() {
    for (QWidget* child : content_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        delete child;
    buildHeader();
    buildTabs();
    buildPanels();
}

void WindowShell::buildHeader() {
    const int w = content_->width();
    const int h = content_->height();
    if (hooks_.resourcesDirectory) {
        const QPixmap logo(QString::fromStdString(*hooks_.resourcesDirectory + "/logo.png"));
        if (!logo.isNull()) {
            auto* view = new QLabel(content_);
            const Frame frame = shell::logo(w, h);
            view->setPixmap(logo.scaled(frame.width, frame.height, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            view->setAlignment(Qt::AlignCenter);
            place(view, frame, h);
        }
    }
    place(label(content_, platform::qt::qstring(kTitleText), 24, QFont::Bold, toQColor(kAccent)), shell::title(w, h),
          h);
    place(label(content_, platform::qt::qstring(kSubtitleText), 11, QFont::Normal, toQColor(kMuted)),
          shell::subtitle(w, h), h);
    QLabel* version =
        label(content_, QString::fromStdString(versionText(hooks_.shortVersion)), 11, QFont::Medium, toQColor(kMuted));
    version->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    place(version, shell::version(w, h), h);
}

void WindowShell::buildTabs() {
    const int w = content_->width();
    const int h = content_->height();
    tabButtons.clear();
    for (int i = 0; i < kTabCount; ++i) {
        // The arrows move along the row, wrapping at its ends, and the tab follows the focus.
        auto* button = new TabButton(
            std::string(kTabTitles[static_cast<size_t>(i)]), i, [this](TabButton& clicked) { tabClicked(clicked); },
            [this](TabButton& from, int step) {
                const int to = (from.index + step + kTabCount) % kTabCount;
                selectTab(to);
                tabButtons[static_cast<size_t>(to)]->setFocus(Qt::TabFocusReason);
            });
        button->setParent(content_);
        place(button, shell::tab(i, w, h), h);
        tabButtons.push_back(button);
    }
    auto* separator = new QFrame(content_);
    separator->setAutoFillBackground(true);
    QPalette palette = separator->palette();
    palette.setColor(QPalette::Window, toQColor(kBorder));
    separator->setPalette(palette);
    place(separator, shell::separator(w, h), h);
}

void WindowShell::buildPanels() {
    const int h = content_->height();
    const QRect frame = qtRect(shell::panel(content_->width(), h), h);
    setupPanel = new QWidget;
    setupPanel->setGeometry(frame);
    troubleshootPanel = new QWidget;
    troubleshootPanel->setGeometry(frame);
    networkMonitorTab = std::make_unique<NetworkMonitorTabController>(frame);
    guardTab = std::make_unique<GuardTabController>(frame);
    catalogTab = std::make_unique<CatalogTabController>(frame, hooks_.catalogSyncer);
    capturesTab = std::make_unique<CapturesTabController>(frame, hooks_.credentials);
    activityTab = std::make_unique<ActivityTabController>(frame);
    hooksTab = std::make_unique<HooksInspectorTabController>(frame);
    for (int i = 0; i < kTabCount; ++i) {
        QWidget* panel = panelOf(i);
        panel->hide();
        panel->setParent(content_);
    }
}

QWidget* WindowShell::panelOf(int index) const {
    switch (index) {
        case 0:
            return setupPanel;
        case 1:
            return networkMonitorTab ? networkMonitorTab->panel : nullptr;
        case 2:
            return guardTab ? guardTab->panel : nullptr;
        case 3:
            return catalogTab ? catalogTab->panel : nullptr;
        case 4:
            return capturesTab ? capturesTab->panel : nullptr;
        case 5:
            return activityTab ? activityTab->panel : nullptr;
        case 6:
            return hooksTab ? hooksTab->panel : nullptr;
        case 7:
            return troubleshootPanel;
        default:
            return nullptr;
    }
}

void WindowShell::tabClicked(TabButton& button) {
    selectTab(button.index);
}

void WindowShell::selectTab(int index) {
    selectedTab = index;
    for (TabButton* button : tabButtons) {
        button->isSelected = button->index == index;
        button->setLabelTone(labelTone(button->isSelected, button->isHovering));
        button->update();
    }
    for (int i = 0; i < kTabCount; ++i) {
        if (QWidget* panel = panelOf(i)) panel->setVisible(i == index);
    }
    if (index == kCapturesTab)
        capturesTab->loader.start();
    else
        stopTimer(capturesTab->loader.timer);
    if (index == kActivityTab) {
        activityTab->startRefreshing();
        return;
    }
    stopTimer(activityTab->refreshTimer);
    if (index == kTroubleTab && hooks_.renderTroubleshootTab) hooks_.renderTroubleshootTab();
}

void WindowShell::pauseRefreshers() {
    if (paused_ || !capturesTab) return;
    paused_ = true;
    stopTimer(capturesTab->loader.timer);
    stopTimer(activityTab->refreshTimer);
    stopTimer(networkMonitorTab->refreshTimer);
    stopTimer(guardTab->watcher.timer);
    stopTimer(guardTab->rawWatcher.timer);
    stopTimer(guardTab->effectiveWatcher.timer);
    stopTimer(catalogTab->watcher.timer);
    stopTimer(hooksTab->model.timer);
}

void WindowShell::resumeRefreshers() {
    if (!paused_) return;
    paused_ = false;
    networkMonitorTab->startRefreshing();
    guardTab->watcher.start();
    guardTab->rawWatcher.start();
    guardTab->effectiveWatcher.start();
    catalogTab->watcher.start();
    hooksTab->model.reload();
    hooksTab->model.start();
    // The shown tab's own refresher (Captures, Activity) and the Trouble tab's render follow the
    // selection, as when it was chosen.
    selectTab(selectedTab);
}

}  // namespace tervix::app
