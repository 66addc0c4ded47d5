#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Network/Bytes.h"
#include "Platform/Network/NetworkError.h"

namespace tervix::platform {

class AsyncSocket;

// A plain TCP connection shaped after the platform's connection object: a state handler,
// start on a queue, message sends and bounded receives. Every handler runs on the start queue.
// The operations are virtual so tests can watch or replace them.
class NWConnection : public std::enable_shared_from_this<NWConnection> {
public:
    enum class State { setup, preparing, ready, waiting, failed, cancelled };
    using StateHandler = std::function<void(State state, std::optional<NetworkError> error)>;
    using SendCompletion = std::function<void(std::optional<NetworkError> error)>;
    // isComplete: the peer has ended its stream and no more bytes will come.
    using ReceiveCompletion =
        std::function<void(std::optional<Bytes> content, bool isComplete, std::optional<NetworkError> error)>;

    [[nodiscard]] static std::shared_ptr<NWConnection> create(std::string host, std::uint16_t port);
    virtual ~NWConnection() = default;
    NWConnection(const NWConnection&) = delete;
    NWConnection& operator=(const NWConnection&) = delete;

    [[nodiscard]] const std::string& host() const { return host_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] State state() const;

    virtual void setStateUpdateHandler(StateHandler handler);
    // Resolves and connects; a connection that cannot be made ends in the failed state.
    virtual void start(std::shared_ptr<DispatchQueue> queue);
    // One complete message; the stream stays open.
    virtual void send(Bytes content, SendCompletion completion = {});
    // The final message without content: a half-close after the data queued before it.
    virtual void sendFinal(SendCompletion completion = {});
    // Completes once at least `minimum` bytes (at most `maximum`) are there, or at the end of
    // the stream, or on an error.
    virtual void receive(size_t minimum, size_t maximum, ReceiveCompletion completion);
    // Safe to call any number of times; pending operations fail.
    virtual void cancel();
    // Lets the socket's reactor run this connection's handlers itself when the start queue is
    // idle (see AsyncSocket::runCompletionsOnReactor). Only for handlers that are short and
    // never block. Call before start().
    void runHandlersOnReactor() { handlersOnReactor_ = true; }

protected:
    NWConnection(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

private:
    void connect();
    // The socket (none when cancelled or failed) becomes the connection's, and the operations
    // waiting for it run.
    void settle(std::shared_ptr<AsyncSocket> socket);
    void setState(State state, std::optional<NetworkError> error);
    void withSocket(std::function<void(AsyncSocket*)> operation);
    void receiveMore(Bytes received, size_t minimum, size_t maximum, ReceiveCompletion completion);

    const std::string host_;
    const std::uint16_t port_;
    mutable std::mutex mutex_;
    State state_ = State::setup;
    StateHandler stateHandler_;
    std::shared_ptr<DispatchQueue> queue_;
    std::shared_ptr<AsyncSocket> socket_;
    bool socketSettled_ = false;  // a socket exists or never will
    std::atomic<bool> handlersOnReactor_{false};
    std::vector<std::function<void(AsyncSocket*)>> deferred_;
};

}  // namespace tervix::platform
