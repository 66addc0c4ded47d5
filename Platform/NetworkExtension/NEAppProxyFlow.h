#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/Network/NetworkError.h"

namespace tervix::platform {

struct NEFlowMetaData {
    // 32 bytes when the system knows the source process; the pid is in bytes 20 to 23.
    std::optional<std::vector<std::uint8_t>> sourceAppAuditToken;
};

// A flow handed to an app-proxy provider.
class NEAppProxyFlow {
public:
    using OpenCompletion = std::function<void(std::optional<NetworkError> error)>;

    virtual ~NEAppProxyFlow() = default;
    [[nodiscard]] const NEFlowMetaData& metaData() const { return metaData_; }
    // Opens the flow without a local endpoint; the completion runs on the flow's thread.
    virtual void open(OpenCompletion completion) = 0;

protected:
    explicit NEAppProxyFlow(NEFlowMetaData metaData) : metaData_(std::move(metaData)) {}

private:
    NEFlowMetaData metaData_;
};

}  // namespace tervix::platform
