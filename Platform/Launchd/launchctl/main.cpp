// Stand-in for the service control tool, in the user's gui/<uid> domain only:
//   launchctl bootstrap gui/<uid> <plist>     load an agent and start it (17: already loaded)
//   launchctl bootout gui/<uid>/<label>       stop it and unload it
//   launchctl print gui/<uid>/<label>         its state and, while it runs, its pid
// The work happens in this user's supervisor (the `launchd` stand-in beside this program),
// which is started on the first bootstrap and keeps the agents across invocations.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Launchd/Supervisor.h"
#include "Platform/Paths/OwnPath.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Process/CommandLine.h"

namespace {

constexpr std::string_view kUsage =
    "usage: launchctl bootstrap gui/<uid> <plist> | bootout gui/<uid>/<label> | print gui/<uid>/<label>";

// One of the three commands with its operands; anything else never reaches the supervisor.
bool wellFormed(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return false;
    if (arguments[0] == "bootstrap") return arguments.size() == 3;
    return (arguments[0] == "bootout" || arguments[0] == "print") && arguments.size() == 2;
}

}  // namespace

int main(int argc, char** argv) {
    namespace paths = tervix::platform::paths;
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!wellFormed(arguments)) {
        namespace commandline = tervix::platform::commandline;
        constexpr std::array<std::string_view, 3> kCommands{"bootstrap", "bootout", "print"};
        commandline::refuse("launchctl", commandline::commandProblem(commandline::arguments(argc, argv), kCommands),
                            kUsage);
    }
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
