/*
 * Forwards each declined datagram on its own UDP connection, waits for one reply and sends it back
 * to the client as if it came from the destination. A shared counter limits how many exchanges are
 * outstanding.
 */
#include "Platform/NetworkExtension/linux/DeclinedUDPRelay.h"

#include "Platform/Dispatch/Scheduler.h"
#include "Platform/Network/NWUDPConnection.h"
#include "Platform/NetworkExtension/linux/TransparentUDPSocket.h"

namespace tervix::platform {

void DeclinedUDPRelay::forward(std::span<const std::uint8_t> datagram, const SocketAddress& destination,
                               const SocketAddress& client) {
    // At the limit the datagram is dropped without a reply.
    if (*inFlight_ >= kMaxInFlight) return;
    auto connection = NWUDPConnection::create(destination.addressText(), destination.port());
    if (!connection) return;
    ++*inFlight_;
    connection->start(queue_);
    connection->send(Bytes(datagram.begin(), datagram.end()));
    connection->receiveMessage([connection, destination, client, inFlight = inFlight_](std::optional<Bytes> reply,
                                                                                       std::optional<NetworkError>) {
        // Only the first reply is used; the connection is cancelled right after it.
        connection->cancel();
        if (reply && !reply->empty()) (void)transparentUDP::sendFrom(destination, client, *reply);
        // The counter is held by its own shared pointer, so this decrement still has a target if
        // the relay is gone.
        --*inFlight;
    });
    // Limits how long each connection waits for its reply.
    connection->cancelAfter(kReplyTimeout, realScheduler());
}

}  // namespace tervix::platform
