#include "App/Window/WindowRole.h"

#include <QApplication>
#include <QTimer>

#include "App/Window/AppDelegate.h"
#include "App/Window/MainWindow.h"
#include "Platform/Process/ProcessExit.h"
#include "Platform/Qt/QtRunLoop.h"
#include "Platform/Qt/UiProbe.h"

namespace tervix::app {

namespace {

// What the test probe reads and drives: the delegate's window and its shell, once built.
platform::qt::UiProbe::Target probeTarget(AppDelegate& delegate) {
    platform::qt::UiProbe::Target target;
    target.window = [&delegate] { return delegate.window.get(); };
    target.shownPanel = [&delegate] {
        return delegate.shell ? delegate.shell->panelOf(delegate.shell->selectedTab) : nullptr;
    };
    target.tabTitles = [&delegate] {
        std::vector<std::string> titles;
        if (delegate.shell) {
            for (const TabButton* button : delegate.shell->tabButtons)
                titles.push_back(button->title);
        }
        return titles;
    };
    target.selectedTab = [&delegate] { return delegate.shell ? delegate.shell->selectedTab : -1; };
    target.selectTab = [&delegate](int index) {
        if (delegate.shell) delegate.selectTab(index);
    };
    return target;
}

}  // namespace

void runWindowRole(int& argc, char** argv) {
    {
        QApplication application(argc, argv);
        // Every window of ours is dark, the alerts and sign-in dialogs as much as the main one.
        QApplication::setPalette(applicationPalette());
        // Main-queue work and main-loop timers run on Qt's event loop from here on, before
        // anything has posted.
        (void)platform::qt::installRunLoop();
        AppDelegate delegate;
        const auto probe = platform::qt::UiProbe::fromEnvironment(probeTarget(delegate));
        // Queued, so the delegate runs once the event loop has started, as after a launch.
        QTimer::singleShot(0, &application, [&delegate] { delegate.applicationDidFinishLaunching(); });
        (void)QApplication::exec();
    }
    platform::exitProcess(0);
}

}  // namespace tervix::app
