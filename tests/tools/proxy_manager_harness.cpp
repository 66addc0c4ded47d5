// Runs the setup application's transparent-proxy manager on its own, as a second process
// following the same tunnel would: pumps the main loop until the manager reports the state
// named on the command line (bounded, 20 s), then prints the state it ended in, with its
// message when that is an error. With "enable" first, the manager enables the tunnel once its
// first load settled, as the Network tab does; with "stop", it stops the tunnel for an upgrade
// and, as that reports nothing back, pumps the loop for two seconds before printing.
//
// proxy_manager_harness [enable|stop] inactive|saving|active|error
#include <chrono>
#include <cstdio>
#include <string>

#include "App/ProxyManager.h"
#include "Platform/RunLoop/RunLoop.h"

namespace {

const char* nameOf(tervix::app::ProxyManager::State::Kind kind) {
    using Kind = tervix::app::ProxyManager::State::Kind;
    switch (kind) {
        case Kind::inactive:
            return "inactive";
        case Kind::saving:
            return "saving";
        case Kind::active:
            return "active";
        case Kind::error:
            return "error";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    using Kind = tervix::app::ProxyManager::State::Kind;
    const std::string operation = argc == 3 ? argv[1] : "";
    if (argc != 2 && operation != "enable" && operation != "stop") {
        std::fprintf(stderr, "usage: proxy_manager_harness [enable|stop] inactive|saving|active|error\n");
        return 2;
    }
    const std::string wanted = argv[argc - 1];
    auto& loop = tervix::platform::RunLoop::main();
    const auto manager = tervix::app::ProxyManager::make();
    if (!operation.empty()) {
        // After the first load's own assignment, which would otherwise land over the outcome.
        bool loaded = false;
        manager->stateChanged = [&loaded](const auto&) { loaded = true; };
        (void)loop.runUntil([&] { return loaded; }, 10s);
        if (operation == "enable") manager->enable();
        if (operation == "stop") {
            manager->stopTunnelForUpgrade();
            (void)loop.runUntil([] { return false; }, 2s);
        }
    }
    const bool reached = loop.runUntil([&] { return wanted == nameOf(manager->state().kind); }, 20s);
    const auto& state = manager->state();
    std::printf("%s%s%s\n", nameOf(state.kind), state.kind == Kind::error ? " " : "", state.message.c_str());
    return reached ? 0 : 1;
}
