// Stand-in for the service control tool, in the user's gui/<uid> domain only:
//   launchctl bootstrap gui/<uid> <plist>     load an agent and start it (17: already loaded)
//   launchctl bootout gui/<uid>/<label>       stop it and unload it
//   launchctl print gui/<uid>/<label>         its state and, while it runs, its pid
// The work happens in this user's supervisor (the `launchd` stand-in beside this program),
// which is started on the first bootstrap and keeps the agents across invocations.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Platform/Launchd/Supervisor.h"
#include "Platform/Paths/OwnPath.h"
#include "Platform/Paths/Paths.h"

int main(int argc, char** argv) {
    namespace paths = tervix::platform::paths;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // The supervisor may run in another folder: it gets the list's absolute path.
    if (arguments.size() == 3 && arguments[0] == "bootstrap" && !arguments[2].starts_with("/")) {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) != nullptr) arguments[2] = paths::join(cwd, arguments[2]);
    }
    const std::string self = paths::ownExecutablePath(argc > 0 ? argv[0] : "");
    const auto reply = tervix::platform::launchd::request(arguments, paths::join(paths::parentOf(self), "launchd"));
    std::fputs(reply.out.c_str(), stdout);
    std::fputs(reply.err.c_str(), stderr);
    return reply.status;
}
