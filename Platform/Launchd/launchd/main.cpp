// This user's service supervisor, started by the `launchctl` stand-in when none answers. It
// serves the control socket until told to end (SIGTERM, SIGINT, SIGHUP) or until the socket
// is removed, and stops the programs it started on the way out.
#include <signal.h>

#include <cstdio>
#include <thread>

#include "Platform/Launchd/Supervisor.h"
#include "Platform/Process/CommandLine.h"

int main(int argc, char** argv) {
    namespace launchd = tervix::platform::launchd;
    namespace commandline = tervix::platform::commandline;
    commandline::acceptOnly("launchd", commandline::arguments(argc, argv), {},
                            "usage: launchd   (no arguments; started by launchctl bootstrap)");
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    const auto directory = launchd::controlDirectory();
    if (!directory) {
        std::fputs("launchd: no private runtime folder\n", stderr);
        return 1;
    }
    std::string why;
    auto supervisor = launchd::Supervisor::open(*directory, {}, why);
    if (!supervisor) {
        std::fprintf(stderr, "launchd: %s\n", why.c_str());
        return 1;
    }
    std::thread signals([&] {
        int received = 0;
        sigwait(&ending, &received);
        supervisor->stop();
    });
    signals.detach();
    supervisor->run();
    return 0;
}
