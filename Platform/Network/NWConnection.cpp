#include "Platform/Network/NWConnection.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "Platform/Network/AddrInfo.h"
#include "Platform/Network/AsyncSocket.h"
#include "Platform/Network/BypassMark.h"
#include "Platform/Network/IpAddress.h"
#include "Platform/Network/NoDelay.h"

namespace tervix::platform {

std::shared_ptr<NWConnection> NWConnection::create(std::string host, std::uint16_t port) {
    return std::shared_ptr<NWConnection>(new NWConnection(std::move(host), port));
}

NWConnection::State NWConnection::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void NWConnection::setStateUpdateHandler(StateHandler handler) {
    std::lock_guard lock(mutex_);
    stateHandler_ = std::move(handler);
}

void NWConnection::start(std::shared_ptr<DispatchQueue> queue) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::setup) return;
        queue_ = std::move(queue);
        state_ = State::preparing;
    }
    // An address needs no lookup, so nothing in the dial can block: it is made on the caller's
    // thread, a thread hop sooner. A name may wait on the resolver, so it is looked up on the pool.
    if (isAddressLiteral(host_)) return connect();
    DispatchQueue::global()->async([self = shared_from_this()] { self->connect(); });
}

void NWConnection::connect() {
    // Told from here rather than by start(): the caller's thread then hands off only the dial,
    // and the news still comes before any the dial brings.
    setState(State::preparing, std::nullopt);
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        cancelled = state_ == State::cancelled;
    }
    // A connection cancelled before its turn came never reaches the server.
    if (cancelled) return settle(nullptr);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const auto [rc, list] = getAddrInfo(host_.c_str(), std::to_string(port_).c_str(), hints);

    std::shared_ptr<AsyncSocket> socket;
    if (rc != 0 || !list) {
        setState(State::failed, NetworkError{EHOSTUNREACH, std::string("DNS lookup failed: ") + ::gai_strerror(rc)});
    } else {
        UniqueFd fd(::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            setState(State::failed, NetworkError::fromErrno(errno));
        } else {
            applyBypassMark(fd.get());
            applyNoDelay(fd.get());
            sockaddr_storage address{};
            std::memcpy(&address, list->ai_addr, list->ai_addrlen);
            std::shared_ptr<DispatchQueue> queue;
            {
                std::lock_guard lock(mutex_);
                queue = queue_;
            }
            std::weak_ptr<NWConnection> weak = weak_from_this();
            socket = AsyncSocket::connect(std::move(fd), address, list->ai_addrlen, queue,
                                          [weak](std::optional<NetworkError> error) {
                                              if (auto self = weak.lock()) {
                                                  self->setState(error ? State::failed : State::ready, error);
                                              }
                                          });
            if (handlersOnReactor_) socket->runCompletionsOnReactor();
        }
    }
    settle(std::move(socket));
}

void NWConnection::settle(std::shared_ptr<AsyncSocket> socket) {
    std::vector<std::function<void(AsyncSocket*)>> deferred;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::cancelled && socket) socket->close();
        socket_ = socket;
        socketSettled_ = true;
        deferred.swap(deferred_);
    }
    for (auto& operation : deferred)
        operation(socket.get());
}

void NWConnection::setState(State state, std::optional<NetworkError> error) {
    StateHandler handler;
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::cancelled || state_ == State::failed) return;
        state_ = state;
        if (!stateHandler_ || !queue_) return;
        handler = stateHandler_;
        queue = queue_;
    }
    auto tell = [handler = std::move(handler), state, error] { handler(state, error); };
    // Handlers that may run on the reactor are told in place while their queue is idle: the
    // handshake a connected socket starts then goes out a thread hop sooner.
    if (handlersOnReactor_ && queue->runIfIdle(tell)) return;
    queue->async(std::move(tell));
}

void NWConnection::withSocket(std::function<void(AsyncSocket*)> operation) {
    std::shared_ptr<AsyncSocket> socket;
    {
        std::lock_guard lock(mutex_);
        if (!socketSettled_) {
            deferred_.push_back(std::move(operation));
            return;
        }
        socket = socket_;
    }
    operation(socket.get());
}

void NWConnection::send(Bytes content, SendCompletion completion) {
    withSocket([self = shared_from_this(), content = std::move(content),
                completion = std::move(completion)](AsyncSocket* socket) mutable {
        if (!completion) completion = [](std::optional<NetworkError>) {};
        if (socket) {
            socket->write(std::move(content), std::move(completion));
            return;
        }
        DispatchQueue::global()->async([completion] { completion(NetworkError::fromErrno(ENOTCONN)); });
    });
}

void NWConnection::sendFinal(SendCompletion completion) {
    withSocket([self = shared_from_this(), completion = std::move(completion)](AsyncSocket* socket) mutable {
        if (!completion) completion = [](std::optional<NetworkError>) {};
        if (socket) {
            socket->write({}, std::move(completion));
            socket->shutdownWriteAfterQueued();
            return;
        }
        DispatchQueue::global()->async([completion] { completion(NetworkError::fromErrno(ENOTCONN)); });
    });
}

void NWConnection::receive(size_t minimum, size_t maximum, ReceiveCompletion completion) {
    receiveMore({}, minimum == 0 ? 1 : minimum, maximum == 0 ? 1 : maximum, std::move(completion));
}

void NWConnection::receiveMore(Bytes received, size_t minimum, size_t maximum, ReceiveCompletion completion) {
    withSocket([self = shared_from_this(), received = std::move(received), minimum, maximum,
                completion = std::move(completion)](AsyncSocket* socket) mutable {
        if (!socket) {
            DispatchQueue::global()->async(
                [completion] { completion(std::nullopt, false, NetworkError::fromErrno(ENOTCONN)); });
            return;
        }
        const size_t room = maximum - received.size();
        socket->read(room, [self, received = std::move(received), minimum, maximum, completion](
                               Bytes bytes, std::optional<NetworkError> error) mutable {
            auto content = [&]() -> std::optional<Bytes> {
                if (received.empty()) return std::nullopt;
                return std::move(received);
            };
            if (error) return completion(content(), false, error);
            if (bytes.empty()) return completion(content(), true, std::nullopt);
            if (received.empty()) {
                received = std::move(bytes);
            } else {
                received.insert(received.end(), bytes.begin(), bytes.end());
            }
            if (received.size() >= minimum) return completion(std::move(received), false, std::nullopt);
            self->receiveMore(std::move(received), minimum, maximum, std::move(completion));
        });
    });
}

void NWConnection::cancel() {
    std::shared_ptr<AsyncSocket> socket;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::cancelled) return;
        state_ = State::cancelled;
        socket = socket_;
        // The handler is told once and then dropped, which also frees whatever it holds.
        if (auto handler = std::exchange(stateHandler_, nullptr); handler && queue_) {
            queue_->async([handler] { handler(State::cancelled, std::nullopt); });
        }
    }
    if (socket) socket->close();
}

}  // namespace tervix::platform
