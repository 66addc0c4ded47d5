// Runs the setup application's auto-installer once, as the application does, with the hook
// tools of the bundle given, and prints how many LaunchAgent reinstalls it asked for.
//
// auto_install_harness <bundle>
#include <cstdio>

#include "App/Provisioning/AutoInstaller.h"
#include "Platform/Bundle/Bundle.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const tervix::platform::bundle::ScopedBundleRoot bundle(argv[1]);
    int reinstalls = 0;
    tervix::app::AutoInstaller::run([&] { ++reinstalls; });
    std::printf("reinstalls=%d\n", reinstalls);
    return 0;
}
