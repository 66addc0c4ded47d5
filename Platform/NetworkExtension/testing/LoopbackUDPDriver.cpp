/*
 * Turns datagrams sent to a loopback UDP port into app proxy UDP flows, one per client address. A
 * receive thread makes each client's flow on its first datagram and passes it to the `offer`
 * callback. It then delivers every datagram into that flow tagged with `destination`. Whatever the
 * flow writes goes back to that client through the shared socket. The table holds at most
 * kMaxFlows clients, and the destructor stops the thread before ending each flow's input.
 */
#include "Platform/NetworkExtension/testing/LoopbackUDPDriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace tervix::platform {

std::unique_ptr<LoopbackUDPDriver> LoopbackUDPDriver::start(NWEndpoint destination, Offer offer, std::uint16_t port) {
    // The socket is shared so each flow's write callback keeps it open after the driver is gone.
    auto socket = std::make_shared<UniqueFd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks for a free port, and `getsockname` then reads the one assigned.
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (!*socket || ::bind(socket->get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return nullptr;
    }
    return std::unique_ptr<LoopbackUDPDriver>(
        new LoopbackUDPDriver(std::move(socket), ntohs(address.sin_port), std::move(destination), std::move(offer)));
}

LoopbackUDPDriver::LoopbackUDPDriver(std::shared_ptr<UniqueFd> socket, std::uint16_t port, NWEndpoint destination,
                                     Offer offer)
    : socket_(std::move(socket)), port_(port), destination_(std::move(destination)), offer_(std::move(offer)) {
    // The receive thread is the only user of `flows_` until the destructor joins it.
    thread_ = std::thread([this] { receiveLoop(); });
}

LoopbackUDPDriver::~LoopbackUDPDriver() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    // After the join, no other thread touches `flows_`. Declined clients are stored with a null
    // flow and are skipped.
    for (auto& [client, flow] : flows_)
        if (flow) flow->endInput();
}

void LoopbackUDPDriver::receiveLoop() {
    // 65536 bytes holds any UDP datagram whole.
    Bytes buffer(65536);
    // Polls with a short time-out so the loop ends by itself once the driver goes away.
    while (!stopping_) {
        pollfd ready{socket_->get(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        sockaddr_storage client{};
        socklen_t length = sizeof client;
        const auto got =
            ::recvfrom(socket_->get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&client), &length);
        if (got < 0) continue;
        // The raw address bytes, `length` of them, form the table key for this client.
        auto flow = flowFor(std::string(reinterpret_cast<const char*>(&client), length));
        // A declined client's datagrams are dropped. Only the `got` bytes received are copied.
        if (flow) flow->deliver({Bytes(buffer.begin(), buffer.begin() + got), destination_});
    }
}

std::shared_ptr<NEAppProxyUDPFlow> LoopbackUDPDriver::flowFor(const std::string& client) {
    if (auto found = flows_.find(client); found != flows_.end()) return found->second;
    // At the cap, the first entry in the table's order has its input ended and is removed to make
    // room.
    if (flows_.size() >= kMaxFlows) {
        if (flows_.begin()->second) flows_.begin()->second->endInput();
        flows_.erase(flows_.begin());
    }
    auto flow = NEAppProxyUDPFlow::make({});
    // The callback keeps its own copy of the client's address bytes for `sendto`.
    flow->onWritten([socket = socket_, client](const NEAppProxyUDPFlow::Datagram& datagram) {
        (void)::sendto(socket->get(), datagram.data.data(), datagram.data.size(), 0,
                       reinterpret_cast<const sockaddr*>(client.data()), static_cast<socklen_t>(client.size()));
    });
    // A declined flow stays in the table, so its client's later datagrams are not offered again.
    if (!offer_(flow)) flow.reset();
    flows_.emplace(client, flow);
    return flow;
}

}  // namespace tervix::platform
