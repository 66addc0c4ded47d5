#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "Platform/Process/CommandLine.h"
#include "Platform/SystemExtensions/ExtensionRegistry.h"

// The system-extension tool: "list" prints every known build, "approve <identifier>" gives the
// user's approval that waiting requests for that extension need.
int main(int argc, char** argv) {
    using namespace tervix::platform;
    namespace commandline = tervix::platform::commandline;
    const std::string_view command = argc > 1 ? argv[1] : "";
    const std::string store = sysext::storeDirectory();
    if (command == "list" && argc == 2) {
        const auto registry = sysext::readRegistry(store);
        if (!registry) {
            std::fprintf(stderr, "systemextensionsctl: the extension store cannot be read\n");
            return 1;
        }
        std::fputs(sysext::listing(*registry).c_str(), stdout);
        return 0;
    }
    if (command == "approve" && argc == 3 && *argv[2] != '\0') {
        const std::string identifier = argv[2];
        const bool saved = sysext::updateRegistry(store, [&](sysext::Registry& registry) {
            if (!registry.isApproved(identifier)) registry.approved.push_back(identifier);
        });
        if (!saved) {
            std::fprintf(stderr, "systemextensionsctl: the approval could not be saved\n");
            return 1;
        }
        return 0;
    }
    constexpr std::array<std::string_view, 2> kCommands{"list", "approve"};
    commandline::refuse("systemextensionsctl",
                        commandline::commandProblem(commandline::arguments(argc, argv), kCommands),
                        "usage: systemextensionsctl list | approve <bundle identifier>");
}
