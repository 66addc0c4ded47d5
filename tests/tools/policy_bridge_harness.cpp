// Runs the setup application's policy mirror on its own, as the application does, until the
// process is killed. The whole-program tests run it beside the real policy poller, and as the
// agent user with the application's start-up imports first.
//
// policy_bridge_harness [--sync] [--enroll]
//   --sync    import the managed preferences into the shared state folder first
//   --enroll  then enrol the device headless if it is not yet
#include <unistd.h>

#include <string_view>

#include "App/Provisioning/AppDeviceEnrollment.h"
#include "App/Provisioning/ManagedConfigBridge.h"
#include "App/Provisioning/PolicyBridge.h"

int main(int argc, char** argv) {
    using namespace tervix::app;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--sync") ManagedConfigBridge::sync();
        if (option == "--enroll") (void)AppDeviceEnrollment::enrollIfNeeded();
    }
    PolicyBridge bridge;
    bridge.start();
    for (;;)
        ::pause();
}
