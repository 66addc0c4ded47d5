#include "Platform/Network/NWUDPConnection.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "Platform/Network/AddrInfo.h"
#include "Platform/Network/BypassMark.h"

namespace tervix::platform {
namespace {

AddrInfoList resolve(const std::string& host, std::uint16_t port, int extraFlags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | extraFlags;
    return getAddrInfo(host.c_str(), std::to_string(port).c_str(), hints).list;
}

}  // namespace

std::shared_ptr<NWUDPConnection> NWUDPConnection::create(std::string host, std::uint16_t port) {
    return std::shared_ptr<NWUDPConnection>(new NWUDPConnection(std::move(host), port));
}

NWUDPConnection::~NWUDPConnection() {
    if (fd_) IoReactor::shared().remove(fd_.get(), reactorId_);
}

void NWUDPConnection::start(std::shared_ptr<DispatchQueue> queue) {
    {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
        queue_ = std::move(queue);
    }
    // A name lookup may block, so it never runs on the caller's queue.
    DispatchQueue::global()->async([self = shared_from_this()] { self->open(); });
}

void NWUDPConnection::open() {
    // A numeric address needs no lookup, so a resolver's address never waits on DNS itself.
    auto list = resolve(host_, port_, AI_NUMERICHOST);
    if (!list) list = resolve(host_, port_, 0);
    UniqueFd fd;
    std::optional<NetworkError> error;
    if (!list) {
        error = NetworkError{EHOSTUNREACH, "DNS lookup failed for " + host_};
    } else {
        fd.reset(::socket(list->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) {
            error = NetworkError::fromErrno(errno);
        } else {
            applyBypassMark(fd.get());
            if (::connect(fd.get(), list->ai_addr, list->ai_addrlen) != 0) {
                error = NetworkError::fromErrno(errno);
                fd.reset();
            }
        }
    }
    std::lock_guard lock(mutex_);
    settled_ = true;
    if (cancelled_) {
        error = NetworkError::fromErrno(ECANCELED);
    } else if (fd) {
        fd_ = std::move(fd);
        reactorId_ = IoReactor::shared().add(fd_.get(), weak_from_this());
    }
    openError_ = error;
    runDeferred();
}

void NWUDPConnection::runDeferred() {
    for (auto& operation : std::exchange(deferred_, {}))
        operation();
}

void NWUDPConnection::send(Bytes datagram, SendCompletion completion) {
    std::lock_guard lock(mutex_);
    if (!settled_) {
        deferred_.push_back([this, datagram = std::move(datagram), completion = std::move(completion)]() mutable {
            trySend(std::move(datagram), std::move(completion));
        });
        return;
    }
    trySend(std::move(datagram), std::move(completion));
}

void NWUDPConnection::trySend(Bytes datagram, SendCompletion completion) {
    std::optional<NetworkError> error = openError_;
    if (!error && !fd_) error = NetworkError::fromErrno(ECANCELED);
    if (!error) {
        ssize_t sent = 0;
        do {
            sent = ::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        // A full send buffer loses the datagram, as a busy network would.
        if (sent < 0) error = NetworkError::fromErrno(errno);
    }
    if (completion) post([completion = std::move(completion), error] { completion(error); });
}

void NWUDPConnection::receiveMessage(ReceiveCompletion completion) {
    std::lock_guard lock(mutex_);
    if (pendingReceive_) {
        post([completion = std::move(completion)] { completion(std::nullopt, NetworkError::fromErrno(EBUSY)); });
        return;
    }
    pendingReceive_ = std::move(completion);
    if (settled_)
        tryReceive();
    else
        deferred_.push_back([this] { tryReceive(); });
}

void NWUDPConnection::tryReceive() {
    if (!pendingReceive_) return;
    std::optional<NetworkError> error = openError_;
    if (!error && !fd_) error = NetworkError::fromErrno(ECANCELED);
    if (error) {
        post([completion = std::exchange(pendingReceive_, nullptr), error] { completion(std::nullopt, error); });
        return;
    }
    Bytes datagram(kMaxDatagram);
    ssize_t got = 0;
    do {
        got = ::recv(fd_.get(), datagram.data(), datagram.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        IoReactor::shared().arm(fd_.get(), reactorId_, EPOLLIN);
        return;
    }
    auto completion = std::exchange(pendingReceive_, nullptr);
    if (got < 0) {
        // An ICMP refusal of an earlier datagram shows up here on a connected socket.
        post([completion = std::move(completion), error = NetworkError::fromErrno(errno)] {
            completion(std::nullopt, error);
        });
        return;
    }
    datagram.resize(static_cast<size_t>(got));
    post([completion = std::move(completion), datagram = std::move(datagram)]() mutable {
        completion(std::move(datagram), std::nullopt);
    });
}

void NWUDPConnection::onReady(std::uint32_t /*events*/) {
    std::lock_guard lock(mutex_);
    tryReceive();
}

void NWUDPConnection::cancel() {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    closeLocked();
    if (settled_) tryReceive();
}

void NWUDPConnection::cancelAfter(std::chrono::milliseconds delay, Scheduler& scheduler) {
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard lock(mutex_);
        queue = queue_ ? queue_ : DispatchQueue::global();
    }
    std::weak_ptr<NWUDPConnection> weak = shared_from_this();
    queue->asyncAfter(
        delay,
        [weak] {
            if (auto self = weak.lock()) self->cancel();
        },
        scheduler);
}

void NWUDPConnection::closeLocked() {
    if (!fd_) return;
    IoReactor::shared().remove(fd_.get(), reactorId_);
    fd_.reset();
}

void NWUDPConnection::post(std::function<void()> work) {
    (queue_ ? queue_ : DispatchQueue::global())->async(std::move(work));
}

}  // namespace tervix::platform
