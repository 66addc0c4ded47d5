#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/NetworkExtension/linux/OriginalDestination.h"

namespace tervix::platform {

// Passes diverted datagrams that no provider takes on to where they were going: each one over
// its own connected, exempt socket, and its one reply back to the client as if from that
// destination. Made for DNS: a query, an answer.
class DeclinedUDPRelay {
public:
    static constexpr std::chrono::milliseconds kReplyTimeout{5000};
    // Datagrams waiting for a reply; further ones are dropped and the client retries.
    static constexpr size_t kMaxInFlight = 256;

    void forward(std::span<const std::uint8_t> datagram, const SocketAddress& destination, const SocketAddress& client);

private:
    const std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("dev.tervix.ne.udprelay");
    const std::shared_ptr<std::atomic<size_t>> inFlight_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace tervix::platform
