#include <string_view>

#include "Extension/FilterDataProvider.h"
#include "Platform/NetworkExtension/NEProvider.h"
#include "Platform/NetworkExtension/linux/PacketQueueDriver.h"
#include "Shared/SNIExtractor.h"

int main(int argc, char** argv) {
    using namespace tervix;
    // The exit hook of the service supervisor and the guardian: removes the rules of a filter
    // that ended, unless another one runs in this network namespace by then.
    if (argc > 1 && std::string_view(argv[1]) == "--cleanup") {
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
    platform::registerFilterDataRole([provider] { return provider; },
                                     platform::packetQueueFilterHost(std::move(options)));
    platform::NEProvider::startSystemExtensionMode();
}
