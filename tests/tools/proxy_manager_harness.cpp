// Runs one of the setup application's network managers on its own, as a second process
// following the same tunnel would: pumps the main loop until the manager reports the state
// named on the command line (bounded, 20 s), then prints the state it ended in, with its
// message when that is an error. Given an operation, the manager runs it once its first load
// settled, as the Network tab does: "enable" and "stop" (for an upgrade) on the transparent-proxy
// manager, "filter-enable" on the content-filter manager. A stop reports nothing back, so the
// loop is pumped for two seconds after it before printing.
//
// proxy_manager_harness [enable|stop|filter-enable] inactive|saving|active|error
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "App/Provisioning/FilterManager.h"
#include "App/Provisioning/ProxyManager.h"
#include "Platform/RunLoop/RunLoop.h"

namespace {

using namespace std::chrono_literals;
using Kind = tervix::app::ConfigurationState::Kind;

const char* nameOf(Kind kind) {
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

template <typename Manager>
int drive(const std::shared_ptr<Manager>& manager, const std::string& operation, const std::string& wanted) {
    auto& loop = tervix::platform::RunLoop::main();
    if (!operation.empty()) {
        // After the first load's own assignment, which would otherwise land over the outcome.
        bool loaded = false;
        manager->stateChanged = [&loaded](const auto&) { loaded = true; };
        (void)loop.runUntil([&] { return loaded; }, 10s);
        // The flag ends with this block; later assignments must not reach it.
        manager->stateChanged = nullptr;
        if (operation == "stop") {
            if constexpr (requires { manager->stopTunnelForUpgrade(); }) manager->stopTunnelForUpgrade();
            (void)loop.runUntil([] { return false; }, 2s);
        } else {
            manager->enable();
        }
    }
    const bool reached = loop.runUntil([&] { return wanted == nameOf(manager->state().kind); }, 20s);
    const auto& state = manager->state();
    std::printf("%s%s%s\n", nameOf(state.kind), state.kind == Kind::error ? " " : "", state.message.c_str());
    return reached ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string operation = argc == 3 ? argv[1] : "";
    if (argc != 2 && operation != "enable" && operation != "stop" && operation != "filter-enable") {
        std::fprintf(stderr, "usage: proxy_manager_harness [enable|stop|filter-enable] inactive|saving|active|error\n");
        return 2;
    }
    const std::string wanted = argv[argc - 1];
    if (operation == "filter-enable") return drive(tervix::app::FilterManager::make(), operation, wanted);
    return drive(tervix::app::ProxyManager::make(), operation, wanted);
}
