// Runs the setup application's system-extension manager for one extension on its own, as
// the headless role does, pumping the main loop until the work is done. Prints what it saw, one
// line each; "programs" lists the process ids of the installed extension programs then running
// (those this user may look at), "state" the manager's final state.
//
// extension_manager_harness activate <application bundle> [bundle identifier]
// extension_manager_harness liveswap <application bundle> [bundle identifier]
// The identifier defaults to the proxy extension's.
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "App/Provisioning/ExtensionManager.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/SystemExtensions/ExtensionRegistry.h"

namespace {

using namespace std::chrono_literals;

std::string executableOf(const std::string& pid) {
    std::array<char, 4096> target{};
    const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), target.data(), target.size() - 1);
    return n > 0 ? std::string(target.data(), static_cast<size_t>(n)) : std::string();
}

std::string parentOf(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    std::string parent;
    fields >> state >> parent;
    return parent;
}

// Whether the process runs an extension's exit cleanup: a guardian's cleanup may outlive the
// program that forked it while it waits to learn whether a new instance took the namespace.
bool runsCleanup(const std::string& pid) {
    std::ifstream file("/proc/" + pid + "/cmdline");
    const std::string words((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return words.find(std::string_view("\0--cleanup", 10)) != std::string::npos;
}

// Programs started from the store, without the helpers they fork themselves (the proxy
// extension's guardian runs the same program, and then its cleanup).
std::string programs() {
    const std::string store = tervix::platform::sysext::storeDirectory() + "/";
    std::string pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!executableOf(name).starts_with(store) || executableOf(parentOf(name)).starts_with(store) ||
            runsCleanup(name))
            continue;
        pids += " " + name;
    }
    ::closedir(proc);
    return pids;
}

std::string describe(const tervix::app::ExtensionManager::State& state) {
    using Kind = tervix::app::ExtensionManager::State::Kind;
    switch (state.kind) {
        case Kind::notInstalled:
            return "notInstalled";
        case Kind::installing:
            return "installing";
        case Kind::installed:
            return "installed";
        case Kind::error:
            return "error " + state.message;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tervix;
    if (argc != 3 && argc != 4) return 64;
    const std::string_view command = argv[1];
    platform::bundle::ScopedBundleRoot root(argv[2]);
    auto manager = app::ExtensionManager::make(argc == 4 ? argv[3] : "dev.tervix.setup.proxymonitor");
    bool done = false;
    if (command == "activate") {
        manager->activate([&](bool ok) {
            std::printf("completed %s\n", ok ? "true" : "false");
            done = true;
        });
    } else if (command == "liveswap") {
        manager->liveSwapIfNewer(
            "proxy", [] { std::printf("quiesce programs%s\n", programs().c_str()); },
            [&] {
                std::printf("resume programs%s\n", programs().c_str());
                done = true;
            });
    } else {
        return 64;
    }
    std::fflush(stdout);
    const bool finished = platform::RunLoop::main().runUntil([&] { return done; }, 60s);
    std::printf("programs%s\n", programs().c_str());
    std::printf("state %s\n", describe(manager->state()).c_str());
    return finished ? 0 : 1;
}
