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
    // The exit hook of the service supervisor and the guardian: removes the rules of a filter
    // that ended, unless another one runs in this network namespace by then.
    if (!arguments.empty()) {
        return platform::PacketQueueDriver::cleanUpAfterExit() ? 0 : 1;
    }
    auto provider = std::make_shared<FilterDataProvider>();
    platform::PacketQueueDriver::Options options;
    options.cleanupCommand = {"/proc/self/exe", "--cleanup"};
    options.wantsMore = SNIExtractor::helloIncomplete;
    options.asksOpenings = [weak = std::weak_ptr(provider)] {
        const auto held = weak.lock();
        return !held || held->mayDropAtOpening();
    };
    // A flow passed over with part of its ClientHello held was not read whole.
    options.refusesPassedOver = [weak = std::weak_ptr(provider)] {
        const auto held = weak.lock();
        return held && held->refusesUnreadHellos();
    };
    platform::registerFilterDataRole([provider] { return provider; },
                                     platform::packetQueueFilterHost(std::move(options)));
    platform::NEProvider::startSystemExtensionMode();
}
