#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Platform/Network/Bytes.h"
#include "Platform/Network/NetworkError.h"
#include "Platform/NetworkExtension/NEAppProxyTCPFlow.h"

namespace tervix {

// What the terminator needs of the client's flow: reads, writes and closing. The claimed
// TCP flow is the one real kind; benchmarks put an in-memory double in its place.
class ServerTLSFlow {
public:
    using ReadCompletion = platform::NEAppProxyTCPFlow::ReadCompletion;
    using WriteCompletion = platform::NEAppProxyTCPFlow::WriteCompletion;

    virtual ~ServerTLSFlow() = default;
    virtual void readData(ReadCompletion completion) = 0;
    virtual void write(platform::Bytes data, WriteCompletion completion) = 0;
    virtual void closeReadWithError(std::optional<platform::NetworkError> error) = 0;
    virtual void closeWriteWithError(std::optional<platform::NetworkError> error) = 0;

    [[nodiscard]] static std::shared_ptr<ServerTLSFlow> wrap(std::shared_ptr<platform::NEAppProxyTCPFlow> flow);
};

}  // namespace tervix
