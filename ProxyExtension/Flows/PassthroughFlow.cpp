#include "ProxyExtension/Flows/PassthroughFlow.h"

#include <charconv>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tervix {

using platform::Bytes;
using platform::NetworkError;

std::shared_ptr<PassthroughFlow> PassthroughFlow::make(std::shared_ptr<platform::NEAppProxyTCPFlow> tcp,
                                                       std::string host, std::string port, Bytes firstBytes,
                                                       ConnectionFactory connections) {
    if (!connections) connections = platform::NWConnection::create;
    return std::shared_ptr<PassthroughFlow>(new PassthroughFlow(std::move(tcp), std::move(host), std::move(port),
                                                                std::move(firstBytes), std::move(connections)));
}

PassthroughFlow::PassthroughFlow(std::shared_ptr<platform::NEAppProxyTCPFlow> tcp, std::string host, std::string port,
                                 Bytes firstBytes, ConnectionFactory connections)
    : tcp_(std::move(tcp)),
      host_(std::move(host)),
      port_(std::move(port)),
      firstBytes_(std::move(firstBytes)),
      connections_(std::move(connections)) {}

std::uint16_t PassthroughFlow::parsePort(std::string_view text) {
    std::uint16_t port = 0;
    const auto* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, port);
    if (text.empty() || error != std::errc() || rest != end) return kDefaultPort;
    return port;
}

void PassthroughFlow::start() {
    openUpstream();
    readClient();
}

PassthroughFlow::ClientReadHandler PassthroughFlow::startAwaitingRead() {
    openUpstream();
    return [self = shared_from_this()](std::optional<Bytes> data, std::optional<NetworkError> error) {
        self->onClientRead(std::move(data), std::move(error));
    };
}

void PassthroughFlow::openUpstream() {
    const auto* endpoint = tcp_->remoteEndpoint().host();
    upstream_ = connections_(endpoint ? endpoint->hostname : host_, parsePort(port_));
    upstream_->start(platform::DispatchQueue::global());
    upstream_->send(std::move(firstBytes_));
    readUpstream();
}

void PassthroughFlow::readClient() {
    tcp_->readData([self = shared_from_this()](std::optional<Bytes> data, std::optional<NetworkError> error) {
        self->onClientRead(std::move(data), std::move(error));
    });
}

void PassthroughFlow::onClientRead(std::optional<Bytes> data, std::optional<NetworkError> error) {
    if (!data || data->empty() || error) {
        finishClient();
        return;
    }
    upstream_->send(std::move(*data), [self = shared_from_this()](std::optional<NetworkError> sendError) {
        if (sendError) {
            self->upstream_->cancel();
            return;
        }
        self->readClient();
    });
}

void PassthroughFlow::readUpstream() {
    upstream_->receive(
        1, kMaxReceive,
        [self = shared_from_this()](std::optional<Bytes> content, bool isComplete, std::optional<NetworkError> error) {
            const bool ended = isComplete || error.has_value();
            if (!content || content->empty()) {
                if (ended) return self->finishServer();
                return self->readUpstream();
            }
            self->tcp_->write(std::move(*content), [self, ended](std::optional<NetworkError> writeError) {
                if (writeError) {
                    self->upstream_->cancel();
                    return;
                }
                if (ended) return self->finishServer();
                self->readUpstream();
            });
        });
}

void PassthroughFlow::finishClient() {
    upstream_->sendFinal();
    bool both = false;
    {
        std::lock_guard guard(lock_);
        clientDone_ = true;
        both = serverDone_;
    }
    if (both) finishBoth();
}

void PassthroughFlow::finishServer() {
    tcp_->closeWriteWithError(std::nullopt);
    bool both = false;
    {
        std::lock_guard guard(lock_);
        serverDone_ = true;
        both = clientDone_;
    }
    if (both) finishBoth();
}

void PassthroughFlow::finishBoth() {
    upstream_->cancel();
    // The client's stream has already ended, so closing the reading side only lets the flow's
    // socket go now instead of whenever its last holder does.
    tcp_->closeReadWithError(std::nullopt);
}

}  // namespace tervix
