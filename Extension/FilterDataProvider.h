#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Extension/CaptureGate.h"
#include "Extension/PolicyStore.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/NEFilterDataProvider.h"
#include "Shared/DomainCatalog.h"
#include "Shared/SNIExtractor.h"

namespace tervix {

// The content filter: recognises flows to AI services by the server name of their first
// outbound bytes, drops what policy blocks and, while capture is on, QUIC to port 443, and
// writes one "ai-flow" line per catalogued flow.
class FilterDataProvider final : public platform::NEFilterDataProvider {
public:
    // Enough for a whole ClientHello of up to 64 KiB, whose server name may come anywhere in it
    // (post-quantum key shares already take a browser's past 2 KB).
    static constexpr size_t kPeekBytes = SNIExtractor::kMaxHelloBytes;
    static constexpr size_t kMaxEmittedFlows = 4096;

    // Over the process-wide policy store, capture gate and catalog.
    FilterDataProvider();
    FilterDataProvider(PolicyStore& policy, CaptureGate& gate, DomainCatalog& catalog);

    void startFilter(StartCompletion completion) override;
    void stopFilter(long reason, StopCompletion completion) override;
    [[nodiscard]] platform::NEFilterNewFlowVerdict handleNewFlow(
        const std::shared_ptr<platform::NEFilterFlow>& flow) override;
    [[nodiscard]] platform::NEFilterDataVerdict handleOutboundData(const std::shared_ptr<platform::NEFilterFlow>& flow,
                                                                   std::uint64_t offset,
                                                                   std::span<const std::uint8_t> readBytes) override;

    // Writes the "ai-flow" line when the flow is catalogued and not yet logged; without a flow
    // the line carries "no-flow" and is written each time.
    void emit(const platform::NEFilterFlow* flow, std::string_view host, const std::optional<std::string>& sni,
              std::string_view port, std::string_view process, std::string_view proto);
    // True when the flow was logged already; otherwise remembers it.
    bool alreadyEmittedAndMark(const platform::NEFilterFlow& flow);
    // Never empty: the name from the audit token, the signing identifier, "pid:N" or "unknown".
    [[nodiscard]] static std::string processName(const platform::NEFilterFlow& flow);

    [[nodiscard]] size_t emittedFlowCount() const;

    // Whether a new TCP flow can be dropped before it sends a byte: only while a process entry,
    // or a domain entry an address can match, is in force. Otherwise its first bytes may stand
    // for its opening.
    [[nodiscard]] bool mayDropAtOpening();
    // Whether a ClientHello the filter could not read whole is refused: while a domain entry is
    // in force, its name could be one.
    [[nodiscard]] bool refusesUnreadHellos();

private:
    // Whether the capture gate, reloaded if its file changed, drops UDP to port 443.
    [[nodiscard]] bool gateBlocksQUIC();
    // emit, with the process name asked for only when a line is written.
    void emitLazily(const platform::NEFilterFlow* flow, std::string_view host, const std::optional<std::string>& sni,
                    std::string_view port, const std::function<std::string()>& process, std::string_view proto);

    PolicyStore& policy_;
    CaptureGate& gate_;
    DomainCatalog& catalog_;
    const platform::Logger logger_{"dev.tervix.setup.flowmonitor", "filter"};
    mutable std::mutex emittedFlowsLock;
    std::unordered_set<platform::UUID, platform::UUIDHash> emittedFlows;
};

}  // namespace tervix
