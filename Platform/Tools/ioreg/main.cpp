// Stand-in for the registry listing tool: prints the platform expert device with its
// platform UUID in the shape callers parse. It takes the options callers pass (-r, -l, -d DEPTH,
// -c CLASS, clustered as in "-rd1") without interpreting them, and refuses any other.
#include <cstdio>
#include <string>
#include <string_view>

#include "Platform/Process/CommandLine.h"
#include "Platform/Tools/PlatformUUID.h"

namespace {

namespace commandline = tervix::platform::commandline;

constexpr std::string_view kUsage = "usage: ioreg [-rl] [-d DEPTH] [-c CLASS]";

[[noreturn]] void refuse(const std::string& problem) {
    commandline::refuse("ioreg", problem, kUsage);
}

void checkArguments(int argc, char** argv) {
    const auto arguments = commandline::arguments(argc, argv);
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument.size() < 2 || argument[0] != '-' || argument == "--help")
            commandline::refuseArgument("ioreg", argument, kUsage);
        for (size_t at = 1; at < argument.size(); ++at) {
            const char option = argument[at];
            if (option == 'r' || option == 'l') continue;
            if (option != 'd' && option != 'c') refuse(commandline::problemWith(argument));
            // The value is the rest of this argument, else the next one.
            std::string_view value = argument.substr(at + 1);
            if (value.empty() && i + 1 < arguments.size()) value = arguments[++i];
            if (value.empty()) refuse(std::string("-") + option + " needs a value");
            if (option == 'd' && value.find_first_not_of("0123456789") != std::string_view::npos)
                refuse("-d takes a depth, not '" + std::string(value) + "'");
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    checkArguments(argc, argv);
    const auto uuid = tervix::platform::platformUUID();
    if (!uuid) return 1;
    std::printf("+-o Root  <class IOPlatformExpertDevice>\n  {\n    \"IOPlatformUUID\" = \"%s\"\n  }\n\n",
                uuid->c_str());
    return 0;
}
