#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "Platform/Network/NetworkError.h"
#include "Platform/NetworkExtension/NEFilterFlow.h"
#include "Platform/NetworkExtension/NEFilterVerdict.h"

namespace tervix::platform {

// What stands in for the system around a content filter: it applies the filter's settings and
// hands it flows. The in-process driver serves tests; the packet-queue driver a real host.
class FilterDriver {
public:
    using SettingsCompletion = std::function<void(std::optional<NetworkError> error)>;

    virtual ~FilterDriver() = default;
    virtual void applySettings(const NEFilterSettings& settings, SettingsCompletion completion) = 0;
};

// Base of the content-filter provider. The flow handlers may run on several threads at once.
class NEFilterDataProvider : public std::enable_shared_from_this<NEFilterDataProvider> {
public:
    using StartCompletion = std::function<void(std::optional<NetworkError> error)>;
    using StopCompletion = std::function<void()>;
    using SettingsCompletion = FilterDriver::SettingsCompletion;

    virtual ~NEFilterDataProvider() = default;

    virtual void startFilter(StartCompletion completion) = 0;
    // `reason` is the platform's stop-reason code.
    virtual void stopFilter(long reason, StopCompletion completion) = 0;
    [[nodiscard]] virtual NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow) = 0;
    // `readBytes` are the flow's outbound bytes from `offset` on, as many as the peek asked for.
    [[nodiscard]] virtual NEFilterDataVerdict handleOutboundData(const std::shared_ptr<NEFilterFlow>& flow,
                                                                 std::uint64_t offset,
                                                                 std::span<const std::uint8_t> readBytes) = 0;

    // Served by the attached driver; the completion runs on a driver thread.
    void apply(const NEFilterSettings& settings, SettingsCompletion completion);
    void attachDriver(std::shared_ptr<FilterDriver> driver);

protected:
    NEFilterDataProvider() = default;

private:
    std::mutex mutex_;
    std::shared_ptr<FilterDriver> driver_;
};

}  // namespace tervix::platform
