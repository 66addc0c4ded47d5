// Runs the setup application's catalog sync and AI-app inventory once, as its headless start
// does, and exits when both are done. The whole-program tests run it as the agent user.
//
// catalog_harness [--sync] [--catalog] [--scan]
//   --sync     import the managed preferences into the shared state folder first
//   --catalog  one blocking catalog sync
//   --scan     one inventory scan, then wait for its report
#include <string_view>

#include "App/Provisioning/CatalogSyncer.h"
#include "App/Provisioning/DeviceAppScanner.h"
#include "App/Provisioning/ManagedConfigBridge.h"

int main(int argc, char** argv) {
    using namespace tervix::app;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--sync") ManagedConfigBridge::sync();
        if (option == "--catalog") (void)CatalogSyncer::init()->syncBlocking();
        if (option == "--scan") {
            DeviceAppScanner::scan();
            if (!DeviceAppScanner::waitForReports()) return 1;
        }
    }
    return 0;
}
