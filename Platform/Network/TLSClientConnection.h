#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Dispatch/OrderedDelivery.h"
#include "Platform/Network/NWConnection.h"
#include "Platform/TLS/TLSClientSession.h"

namespace tervix::platform {

// A connection with the platform's default TLS on top: it dials `address`, then runs TLS for
// `tlsHost` (server name and certificate check, see TLSClientSession) and reports ready only
// once the server has proved it is that host. No application protocol is offered. Sends and
// receives carry plaintext; sends issued before ready wait for the handshake. All session
// work runs on the connection's own serial queue, handlers on the start queue.
class TLSClientConnection final : public NWConnection {
public:
    [[nodiscard]] static std::shared_ptr<NWConnection> create(std::string address, std::uint16_t port,
                                                              std::string tlsHost);

    void setStateUpdateHandler(StateHandler handler) override;
    void start(std::shared_ptr<DispatchQueue> queue) override;
    void send(Bytes content, SendCompletion completion = {}) override;
    void sendFinal(SendCompletion completion = {}) override;
    void receive(size_t minimum, size_t maximum, ReceiveCompletion completion) override;
    void cancel() override;

    [[nodiscard]] const std::string& tlsHost() const { return tlsHost_; }

private:
    enum class Phase { setup, connecting, handshaking, ready, failed, cancelled };
    struct PendingSend {
        Bytes content;
        bool final = false;
        SendCompletion completion;
    };
    struct PendingReceive {
        size_t minimum;
        size_t maximum;
        ReceiveCompletion completion;
        Bytes received;
    };

    TLSClientConnection(std::string address, std::uint16_t port, std::string tlsHost);
    std::shared_ptr<TLSClientConnection> self();
    // Runs `work` on strand_, in place when the strand is idle.
    void onStrand(DispatchQueue::Work work);
    // Whether the calling thread runs an item of the queue start() was given.
    [[nodiscard]] bool onHandlerQueue() const;
    void serveReceive(size_t minimum, size_t maximum, ReceiveCompletion completion);

    // All below run on strand_.
    void onTransportState(State state, const std::optional<NetworkError>& error);
    // Readies the transport for the dial; false when the connection has gone past its setup.
    bool prepareTransport(const std::shared_ptr<DispatchQueue>& queue);
    void beginHandshake();
    void advanceHandshake();
    void readTransport();
    void onTransportRead(std::optional<Bytes> content, bool isComplete, std::optional<NetworkError> error);
    void issueSend(PendingSend send);
    void writeNow(PendingSend send);
    void flushOutput(SendCompletion completion);
    void serveReceives();
    // Hands the receive completions served so far to the handlers' queue, unless a receive
    // run in place on this thread will once it has left the strand.
    void handOverReceives();
    void fail(NetworkError error);
    // Lets the transport go and fails every operation still waiting.
    void end(NetworkError error);
    void report(State state, std::optional<NetworkError> error);
    void finishSend(SendCompletion completion, std::optional<NetworkError> error);

    const std::string tlsHost_;
    const std::shared_ptr<DispatchQueue> strand_;
    std::shared_ptr<NWConnection> transport_;

    // Touched only on strand_.
    Phase phase_ = Phase::setup;
    StateHandler handler_;
    std::shared_ptr<DispatchQueue> queue_;
    std::unique_ptr<ssl::TLSClientSession> session_;
    std::deque<PendingSend> sends_;  // waiting for the handshake
    std::deque<PendingReceive> receives_;
    bool reading_ = false;
    bool transportEnded_ = false;
    std::optional<NetworkError> failure_;
    // A receive runs in place on its caller's thread, which hands over what it served once the
    // strand is free.
    bool servingInPlace_ = false;

    // Receive completions, handed to the handlers' queue in the order they were served.
    OrderedDelivery served_;

    // The queue start() was given, for callers asking whether they are on it.
    mutable std::mutex handlerQueueMutex_;
    std::shared_ptr<DispatchQueue> handlerQueue_;
};

}  // namespace tervix::platform
