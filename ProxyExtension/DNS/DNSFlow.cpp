/*
 * Serves one claimed UDP flow of DNS queries. start opens the flow, pump and onRead keep one read
 * outstanding at a time, and handle either writes a synthesized NODATA answer or passes the
 * datagram to forward. forward sends it on a fresh UDP connection and writes any reply back with
 * the original endpoint. The pending open, read and forward completions hold strong references,
 * which is what keeps the handler alive. inFlight_ counts each forward from before its connection
 * is made until its receive completes, and bounds forwards per flow.
 */
#include "ProxyExtension/DNS/DNSFlow.h"

#include <charconv>

#include "ProxyExtension/DNS/DNSInterceptor.h"
#include "Shared/DiagLog.h"

namespace tervix {

using platform::Bytes;
using platform::NetworkError;
using platform::NWEndpoint;

std::shared_ptr<DNSFlow> DNSFlow::make(std::shared_ptr<platform::NEAppProxyUDPFlow> flow, HostTest isAIHost,
                                       platform::Logger log) {
    return make(std::move(flow), std::move(isAIHost), std::move(log), Dependencies{});
}

std::shared_ptr<DNSFlow> DNSFlow::make(std::shared_ptr<platform::NEAppProxyUDPFlow> flow, HostTest isAIHost,
                                       platform::Logger log, Dependencies dependencies) {
    // The constructor is private, so make_shared cannot reach it; every instance is owned by a
    // shared_ptr, which shared_from_this needs.
    return std::shared_ptr<DNSFlow>(
        new DNSFlow(std::move(flow), std::move(isAIHost), std::move(log), std::move(dependencies)));
}

DNSFlow::DNSFlow(std::shared_ptr<platform::NEAppProxyUDPFlow> flow, HostTest isAIHost, platform::Logger log,
                 Dependencies dependencies)
    : flow_(std::move(flow)),
      isAIHost_(std::move(isAIHost)),
      log_(std::move(log)),
      queue_(platform::DispatchQueue::serial("dev.tervix.dnsflow")),
      dependencies_(std::move(dependencies)) {}

std::uint16_t DNSFlow::parsePort(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Examples: "53" gives 53, while "", "53x" and "70000" all give kDefaultPort.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535) return kDefaultPort;
    return static_cast<std::uint16_t>(value);
}

void DNSFlow::start() {
    flow_->open([self = shared_from_this()](std::optional<NetworkError> error) {
        if (error) {
            self->log_.error("dns flow open failed: %{public}s", error->localizedDescription);
            return;
        }
        self->pump();
    });
}

void DNSFlow::pump() {
    flow_->readDatagrams([self = shared_from_this()](auto datagrams, auto endpoints, auto error) {
        self->onRead(std::move(datagrams), std::move(endpoints), std::move(error));
    });
}

void DNSFlow::onRead(std::optional<std::vector<Bytes>> datagrams, std::optional<std::vector<NWEndpoint>> endpoints,
                     std::optional<NetworkError> error) {
    // Reading stops without closing the flow; the system closes it.
    if (error || !datagrams || !endpoints || datagrams->empty() || datagrams->size() != endpoints->size()) return;
    for (size_t i = 0; i < datagrams->size(); ++i)
        handle(std::move((*datagrams)[i]), (*endpoints)[i]);
    // The next read is requested only after this batch has been handled.
    pump();
}

void DNSFlow::handle(Bytes datagram, const NWEndpoint& endpoint) {
    const auto* host = endpoint.host();
    // An endpoint without a host cannot be forwarded to, so the datagram is dropped.
    if (host == nullptr) return;
    const auto question = DNSInterceptor::parseQuestion(datagram);
    if (question && (question->qtype == DNSInterceptor::kTypeSVCB || question->qtype == DNSInterceptor::kTypeHTTPS) &&
        isAIHost_(question->qname)) {
        // If the answer cannot be built, the query falls through to forwarding.
        if (auto answer = DNSInterceptor::synthesizeNodata(datagram, question->questionEnd)) {
            DiagLog::log("dns", "NODATA " + DNSInterceptor::printableName(question->qname) +
                                    " type=" + std::to_string(question->qtype));
            flow_->writeDatagrams({std::move(*answer)}, {endpoint}, nullptr);
            return;
        }
    }
    // Past the bound the datagram is dropped; the client's own retry asks again.
    if (inFlight_.load() >= kMaxInFlight) return;
    DiagLog::log("dns", "forward " + (question ? DNSInterceptor::printableName(question->qname) : std::string("?")) +
                            " type=" + std::to_string(question ? question->qtype : 0) + " -> " + host->hostname + ":" +
                            host->port);
    forward(std::move(datagram), endpoint);
}

void DNSFlow::forward(Bytes datagram, const NWEndpoint& endpoint) {
    // Counted first, and undone if no connection is made.
    ++inFlight_;
    const auto& host = *endpoint.host();
    const auto port = parsePort(host.port);
    // One connection per datagram, all on this flow's serial queue.
    auto connection = dependencies_.connections ? dependencies_.connections(host.hostname, port)
                                                : platform::NWUDPConnection::create(host.hostname, port);
    if (!connection) {
        --inFlight_;
        return;
    }
    connection->start(queue_);
    connection->send(std::move(datagram));
    // The receive completes exactly once (reply, error or cancel), which ends the forward.
    connection->receiveMessage(
        [self = shared_from_this(), connection, endpoint](std::optional<Bytes> reply, std::optional<NetworkError>) {
            connection->cancel();
            // Empty replies are dropped; the completion keeps both the handler and the connection
            // alive until it runs.
            if (reply && !reply->empty()) self->flow_->writeDatagrams({std::move(*reply)}, {endpoint}, nullptr);
            --self->inFlight_;
        });
    // The timeout cancels the connection, which completes the receive and releases the in-flight
    // slot.
    connection->cancelAfter(kForwardTimeout,
                            dependencies_.scheduler ? *dependencies_.scheduler : platform::realScheduler());
}

}  // namespace tervix
