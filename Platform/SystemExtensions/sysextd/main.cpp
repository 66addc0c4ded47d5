// The root-side activation service of the system-extension stand-in: it does the system's part
// of the activation requests of other users' setup applications (see ActivationService.h).
//   sysextd        serve until SIGTERM, SIGINT or SIGHUP (run by root's supervisor)
//   sysextd load   load it into root's supervisor, kept alive there like the extensions
#include <signal.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "Platform/Paths/OwnPath.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Process/CommandLine.h"
#include "Platform/SystemExtensions/ActivationService.h"
#include "Platform/SystemExtensions/ExtensionPrograms.h"

int main(int argc, char** argv) {
    namespace sysext = tervix::platform::sysext;
    namespace paths = tervix::platform::paths;
    const std::string_view command = argc > 1 ? argv[1] : "";
    std::string why;
    if (command == "load" && argc == 2) {
        if (!sysext::prepareActivationServiceDirectory(why)) {
            std::fprintf(stderr, "sysextd: %s\n", why.c_str());
            return 1;
        }
        const std::string label(sysext::kActivationServiceLabel);
        const std::string self = paths::ownExecutablePath(argv[0]);
        const int pid =
            sysext::startProgram(label, self, paths::join(sysext::activationServiceDirectory(), label + ".plist"));
        if (pid <= 0) {
            std::fprintf(stderr, "sysextd: root's service supervisor did not start %s\n", self.c_str());
            return 1;
        }
        return 0;
    }
    if (argc > 1) {
        namespace commandline = tervix::platform::commandline;
        constexpr std::array<std::string_view, 1> kCommands{"load"};
        commandline::refuse("sysextd", commandline::commandProblem(commandline::arguments(argc, argv), kCommands),
                            "usage: sysextd [load]   (without load it serves until stopped)");
    }
    sigset_t ending;
    sigemptyset(&ending);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    auto service = sysext::ActivationService::open(why);
    if (!service) {
        std::fprintf(stderr, "sysextd: %s\n", why.c_str());
        return 1;
    }
    std::thread serving([&] { service->run(); });
    int received = 0;
    sigwait(&ending, &received);
    service->stop();
    serving.join();
    return 0;
}
