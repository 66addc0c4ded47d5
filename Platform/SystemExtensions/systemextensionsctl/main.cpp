#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/Paths/OwnPath.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Process/CommandLine.h"
#include "Platform/SystemExtensions/ExtensionRegistry.h"

namespace {

namespace paths = tervix::platform::paths;
namespace sysext = tervix::platform::sysext;

constexpr std::string_view kUsage = "usage: systemextensionsctl list | approve <bundle identifier>";

// An extension this system knows: one with a recorded build, or one the application this tool
// ships in (<app>/Contents/Helpers/platform/) carries, which may be approved before it first asks.
bool known(const sysext::Registry& registry, const std::string& identifier, std::string_view argv0) {
    if (std::ranges::any_of(registry.builds, [&](const sysext::KnownBuild& b) { return b.identifier == identifier; }))
        return true;
    const std::string contents(paths::parentOf(paths::parentOf(paths::parentOf(paths::ownExecutablePath(argv0)))));
    std::error_code ec;
    return std::filesystem::is_directory(
        paths::join(contents, "Library/SystemExtensions/" + paths::safeFileName(identifier) + ".systemextension"), ec);
}

}  // namespace

// The system-extension tool: "list" prints every known build, "approve <identifier>" gives the
// user's approval that waiting requests for that extension need.
int main(int argc, char** argv) {
    namespace commandline = tervix::platform::commandline;
    const auto arguments = commandline::arguments(argc, argv);
    const std::string store = sysext::storeDirectory();
    if (arguments.size() == 1 && arguments[0] == "list") {
        const auto registry = sysext::readRegistry(store);
        if (!registry) {
            std::fprintf(stderr, "systemextensionsctl: the extension store cannot be read\n");
            return 1;
        }
        std::fputs(sysext::listing(*registry).c_str(), stdout);
        return 0;
    }
    if (arguments.size() == 2 && arguments[0] == "approve" && !arguments[1].empty()) {
        // An option in the identifier's place is a mistyped command line, never an identifier.
        if (arguments[1].starts_with("-")) commandline::refuseArgument("systemextensionsctl", arguments[1], kUsage);
        const std::string identifier(arguments[1]);
        bool isKnown = false;
        const bool saved = sysext::updateRegistry(store, [&](sysext::Registry& registry) {
            isKnown = known(registry, identifier, argv[0]);
            if (!registry.isApproved(identifier)) registry.approved.push_back(identifier);
        });
        if (!saved) {
            std::fprintf(stderr, "systemextensionsctl: the approval could not be saved\n");
            return 1;
        }
        // Still approved, for an extension that asks later; a typing error is shown at once.
        if (!isKnown)
            std::fprintf(stderr,
                         "systemextensionsctl: approved %s, but no extension of that identifier is known here "
                         "(see systemextensionsctl list)\n",
                         identifier.c_str());
        return 0;
    }
    constexpr std::array<std::string_view, 2> kCommands{"list", "approve"};
    commandline::refuse("systemextensionsctl", commandline::commandProblem(arguments, kCommands), kUsage);
}
