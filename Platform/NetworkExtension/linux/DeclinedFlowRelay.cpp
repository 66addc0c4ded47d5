/*
 * Carries a declined, redirected TCP connection on to its original destination. start() adopts the
 * client socket, opens a marked, no-delay upstream socket and starts one pump in each direction;
 * each pump starts its next read only after its write completes. The relay stays alive only
 * through the shared pointers its callbacks capture.
 */
#include "Platform/NetworkExtension/linux/DeclinedFlowRelay.h"

#include <sys/socket.h>

#include <cerrno>

#include "Platform/Network/BypassMark.h"
#include "Platform/Network/NoDelay.h"

namespace tervix::platform {

void DeclinedFlowRelay::start(UniqueFd client, const SocketAddress& destination) {
    // After start returns, only the self pointers captured by the pending read callbacks keep this
    // relay alive.
    std::shared_ptr<DeclinedFlowRelay> relay(new DeclinedFlowRelay());
    const auto queue = DispatchQueue::global();
    relay->client_ = AsyncSocket::adopt(std::move(client), queue);
    UniqueFd upstream(::socket(destination.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!upstream) {
        // Without an upstream socket the client is reset, and the relay is freed when this
        // function returns.
        relay->client_->reset();
        return;
    }
    applyBypassMark(upstream.get());
    applyNoDelay(upstream.get());
    // Reads and writes wait for the connection; a failed connect fails them, which resets the client.
    relay->upstream_ =
        AsyncSocket::connect(std::move(upstream), destination.storage, destination.length, queue, [](auto) {});
    relay->pump(relay->client_, relay->upstream_);
    relay->pump(relay->upstream_, relay->client_);
}

void DeclinedFlowRelay::pump(const std::shared_ptr<AsyncSocket>& from, const std::shared_ptr<AsyncSocket>& to) {
    from->read(kMaxRead, [self = shared_from_this(), from, to](Bytes bytes, std::optional<NetworkError> error) {
        if (error) return self->fail();
        if (bytes.empty()) {
            to->shutdownWriteAfterQueued();
            return self->directionDone();
        }
        to->write(std::move(bytes), [self, from, to](std::optional<NetworkError> writeError) {
            if (writeError) return self->fail();
            self->pump(from, to);
        });
    });
}

void DeclinedFlowRelay::directionDone() {
    // The counter starts at 2, so only the second direction to end closes both sockets.
    if (--openDirections_ != 0) return;
    client_->closeAfterWrites();
    upstream_->closeAfterWrites();
}

void DeclinedFlowRelay::fail() {
    client_->reset();
    upstream_->reset();
}

}  // namespace tervix::platform
