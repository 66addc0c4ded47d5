#include <QApplication>
#include <QTimer>

#include "App/AppDelegate.h"
#include "App/Entry.h"
#include "Platform/Process/ProcessExit.h"
#include "Platform/Qt/QtRunLoop.h"

namespace tervix::app {

void runWindowRole(int& argc, char** argv) {
    {
        QApplication application(argc, argv);
        // Main-queue work and main-loop timers run on Qt's event loop from here on, before
        // anything has posted.
        (void)platform::qt::installRunLoop();
        AppDelegate delegate;
        windowRole() = {&application, &delegate};
        // Queued, so the delegate runs once the event loop has started, as after a launch.
        QTimer::singleShot(0, &application, [&delegate] { delegate.applicationDidFinishLaunching(); });
        (void)QApplication::exec();
        windowRole() = {};
    }
    platform::exitProcess(0);
}

}  // namespace tervix::app
