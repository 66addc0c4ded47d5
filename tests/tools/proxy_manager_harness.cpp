// Runs the setup application's transparent-proxy manager on its own, as a second process
// following the same tunnel would: pumps the main loop until the manager reports the state
// named on the command line (bounded, 20 s), then prints the state it ended in.
//
// proxy_manager_harness inactive|saving|active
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
    if (argc != 2) {
        std::fprintf(stderr, "usage: proxy_manager_harness inactive|saving|active\n");
        return 2;
    }
    const std::string wanted = argv[1];
    auto& loop = tervix::platform::RunLoop::main();
    const auto manager = tervix::app::ProxyManager::make();
    const bool reached = loop.runUntil([&] { return wanted == nameOf(manager->state().kind); }, 20s);
    std::printf("%s\n", nameOf(manager->state().kind));
    return reached ? 0 : 1;
}
