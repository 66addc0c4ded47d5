#include <array>
#include <string_view>

#include "Extension/FilterDataProvider.h"
#include "Platform/NetworkExtension/NEProvider.h"
#include "Platform/NetworkExtension/linux/PacketQueueDriver.h"
#include "Platform/Process/CommandLine.h"
#include "Shared/SNIExtractor.h"

int main(int argc, char** argv) {
    using namespace tervix;
    const auto arguments = platform::commandline::arguments(argc, argv);
    constexpr std::array<std::string_view, 1> kSwitches{"--cleanup"};
    platform::commandline::acceptOnly(
        "TervixFilterExtension", arguments, kSwitches,
        "usage: TervixFilterExtension [--cleanup]   (--cleanup removes the rules a dead extension left)");
    // The service supervisor's exit hook: removes the filter's rules of a dead extension.
    if (!arguments.empty()) {
        return platform::PacketQueueDriver::removeRules() ? 0 : 1;
    }
    platform::PacketQueueDriver::Options options;
    options.cleanupCommand = {"/proc/self/exe", "--cleanup"};
    options.wantsMore = SNIExtractor::helloIncomplete;
    platform::registerFilterDataRole([] { return std::make_shared<FilterDataProvider>(); },
                                     platform::packetQueueFilterHost(std::move(options)));
    platform::NEProvider::startSystemExtensionMode();
}
