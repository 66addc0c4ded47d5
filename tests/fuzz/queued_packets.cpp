#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Platform/NetworkExtension/linux/QueuedFlows.h"
#include "Shared/SNIExtractor.h"

namespace {

using namespace tervix::platform;

// Peeks every flow and lets it pass, reading the server name as the filter does.
class PeekingProvider final : public NEFilterDataProvider {
public:
    void startFilter(StartCompletion completion) override { completion(std::nullopt); }
    void stopFilter(long, StopCompletion completion) override { completion(); }
    NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>&) override {
        return NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, QueuedFlows::kHoldLimit);
    }
    NEFilterDataVerdict handleOutboundData(const std::shared_ptr<NEFilterFlow>&, std::uint64_t,
                                           std::span<const std::uint8_t> bytes) override {
        (void)tervix::SNIExtractor::serverName(bytes);
        return NEFilterDataVerdict::allowVerdict();
    }
};

}  // namespace

// The input is a run of packets, each after a two-byte length; every fourth lets time pass.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    auto provider = std::make_shared<PeekingProvider>();
    QueuedFlows flows({{}, tervix::SNIExtractor::helloIncomplete, {}});
    QueuedFlows::Clock::time_point now{};
    std::span<const std::uint8_t> rest(data, size);
    QueuedFlows::PacketId id = 0;
    while (rest.size() >= 2) {
        const size_t length = std::min<size_t>(rest.size() - 2, static_cast<size_t>(rest[0] << 8 | rest[1]));
        if (const auto packet = QueuedPacket::parse(rest.subspan(2, length))) {
            (void)flows.onPacket(++id, *packet, provider.get(), now);
        }
        rest = rest.subspan(2 + length);
        if (id % 4 == 0) {
            now += QueuedFlows::kHoldDeadline;
            (void)flows.expire(now);
        }
    }
    return 0;
}
