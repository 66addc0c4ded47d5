#pragma once

#include <atomic>
#include <memory>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Network/AsyncSocket.h"
#include "Platform/NetworkExtension/linux/OriginalDestination.h"

namespace tervix::platform {

// Carries a redirected connection that the provider declined to where it was headed, byte
// for byte, over a marked socket, as if it had never been redirected. Each direction ends on
// its own (half-close); an error resets both ends.
class DeclinedFlowRelay final : public std::enable_shared_from_this<DeclinedFlowRelay> {
public:
    static constexpr size_t kMaxRead = 65536;

    // Runs by itself until both directions have ended.
    static void start(UniqueFd client, const SocketAddress& destination);

private:
    DeclinedFlowRelay() = default;
    void pump(const std::shared_ptr<AsyncSocket>& from, const std::shared_ptr<AsyncSocket>& to);
    void directionDone();
    void fail();

    std::shared_ptr<AsyncSocket> client_;
    std::shared_ptr<AsyncSocket> upstream_;
    std::atomic<int> openDirections_{2};
};

}  // namespace tervix::platform
