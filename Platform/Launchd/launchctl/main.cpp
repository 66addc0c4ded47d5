// Stand-in for the service control tool, in the user's gui/<uid> domain only:
//   launchctl bootstrap gui/<uid> <plist>     load an agent and start it (17: already loaded)
//   launchctl bootout gui/<uid>/<label>       stop it and unload it
//   launchctl print gui/<uid>/<label>         its state and, while it runs, its pid
// The work happens in this user's supervisor (the `launchd` stand-in beside this program),
// which is started on the first bootstrap and keeps the agents across invocations.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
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

// "gui/<uid>", the uid in decimal digits; with a label, "gui/<uid>/<label>".
bool isTarget(std::string_view target, bool withLabel) {
    constexpr std::string_view kDomain = "gui/";
    if (!target.starts_with(kDomain)) return false;
    target.remove_prefix(kDomain.size());
    const std::size_t uidEnd = withLabel ? target.find('/') : target.size();
    if (uidEnd == 0 || uidEnd == std::string_view::npos) return false;
    if (!std::ranges::all_of(target.substr(0, uidEnd), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return !withLabel || uidEnd + 1 < target.size();
}

// What is wrong with a command line, or nothing for one of the three commands with its operands;
// anything else never reaches the supervisor.
std::optional<std::string> commandLineProblem(const std::vector<std::string_view>& arguments) {
    constexpr std::array<std::string_view, 3> kCommands{"bootstrap", "bootout", "print"};
    const bool operands =
        !arguments.empty() &&
        (arguments[0] == "bootstrap" ? arguments.size() == 3
                                     : (arguments[0] == "bootout" || arguments[0] == "print") && arguments.size() == 2);
    if (!operands) return tervix::platform::commandline::commandProblem(arguments, kCommands);
    if (arguments[0] == "bootstrap" && !isTarget(arguments[1], false))
        return "not a domain: '" + std::string(arguments[1]) + "' (gui/<uid>)";
    if (arguments[0] != "bootstrap" && !isTarget(arguments[1], true))
        return "not a service: '" + std::string(arguments[1]) + "' (gui/<uid>/<label>)";
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    namespace paths = tervix::platform::paths;
    if (const auto problem = commandLineProblem(tervix::platform::commandline::arguments(argc, argv)))
        tervix::platform::commandline::refuse("launchctl", *problem, kUsage);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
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
