#pragma once

namespace tervix::app {

// The window application's delegate: the entry makes one and calls it once the application
// has finished launching.
class AppDelegate {
public:
    void applicationDidFinishLaunching();
};

}  // namespace tervix::app
