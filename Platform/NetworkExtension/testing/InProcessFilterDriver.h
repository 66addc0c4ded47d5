#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Platform/NetworkExtension/NEFilterDataProvider.h"

namespace tervix::platform {

// Drives a content filter inside the process, without privileges: flows are made by hand,
// handed to the provider as the system would (from several threads when asked), and the
// verdicts recorded; settings are recorded instead of applied.
class InProcessFilterDriver final : public FilterDriver, public std::enable_shared_from_this<InProcessFilterDriver> {
public:
    // What the provider answered for one flow; `outbound` only when it asked to peek.
    struct Outcome {
        NEFilterNewFlowVerdict newFlow;
        std::optional<NEFilterDataVerdict> outbound;
    };

    [[nodiscard]] static std::shared_ptr<InProcessFilterDriver> make();

    void attach(const std::shared_ptr<NEFilterDataProvider>& provider);

    // The new-flow step, then, on a peek verdict, the first outbound bytes up to the peek size.
    Outcome deliver(const std::shared_ptr<NEFilterFlow>& flow, std::span<const std::uint8_t> firstOutbound);
    // The outbound step alone, as for a flow already peeked.
    NEFilterDataVerdict deliverOutbound(const std::shared_ptr<NEFilterFlow>& flow,
                                        std::span<const std::uint8_t> firstOutbound);
    // `deliver` of the same flow from `threads` threads released at once.
    std::vector<Outcome> deliverConcurrently(const std::shared_ptr<NEFilterFlow>& flow,
                                             std::span<const std::uint8_t> firstOutbound, size_t threads);

    // The next settings applications fail with `error` (until cleared with none).
    void failSettings(std::optional<NetworkError> error);
    [[nodiscard]] std::vector<NEFilterSettings> appliedSettings() const;
    [[nodiscard]] std::vector<Outcome> outcomes() const;

    void applySettings(const NEFilterSettings& settings, SettingsCompletion completion) override;

private:
    InProcessFilterDriver() = default;
    [[nodiscard]] std::shared_ptr<NEFilterDataProvider> provider() const;

    mutable std::mutex mutex_;
    std::weak_ptr<NEFilterDataProvider> provider_;
    std::optional<NetworkError> settingsError_;
    std::vector<NEFilterSettings> applied_;
    std::vector<Outcome> outcomes_;
};

}  // namespace tervix::platform
