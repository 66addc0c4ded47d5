#include <QApplication>
#include <QTimer>

#include "App/AppDelegate.h"
#include "App/Entry.h"
#include "Platform/Process/ProcessExit.h"

namespace tervix::app {

void runWindowRole(int& argc, char** argv) {
    {
        QApplication application(argc, argv);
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
