// Tervix Setup: the window application, or with "--background" the headless bootstrap that
// brings a managed machine up without a user and may stay on as the tunnel keeper.
#include <csignal>
#include <string_view>
#include <vector>

#include "App/Headless/Entry.h"
#include "App/Window/UrlDelivery.h"
#include "App/Window/WindowRole.h"
#include "Platform/Process/CommandLine.h"
#include "Platform/Process/ProcessExit.h"

int main(int argc, char** argv) {
    using namespace tervix;
    const auto arguments = platform::commandline::arguments(argc, argv);
    // The desktop entry hands over a tervix: URL; nothing else is ever passed.
    for (const std::string_view argument : arguments) {
        if (argument != app::kBackgroundSwitch && !app::isSchemeUrl(argument))
            platform::commandline::refuseArgument("Tervix Setup", argument,
                                                  "usage: Tervix Setup [--background | tervix:URL]");
    }
    // A peer that drops the connection mid-transfer must end the request, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    app::setProcessValues();
    if (app::chooseRole(arguments) == app::Role::headless) app::runHeadlessRole();
    // One window application per user: a later start only hands over its URL, or brings the
    // running one forward, and ends.
    switch (app::claimWindowInstance(arguments)) {
        case app::InstanceClaim::handedOver:
            platform::exitProcess(0);
        case app::InstanceClaim::notTaken:
            platform::exitProcess(1);
        case app::InstanceClaim::thisProcess:
            break;
    }
    app::runWindowRole(argc, argv);
}
