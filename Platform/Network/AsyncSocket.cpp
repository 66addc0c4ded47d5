#include "Platform/Network/AsyncSocket.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace tervix::platform {
namespace {

void makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

AsyncSocket::AsyncSocket(UniqueFd fd, std::shared_ptr<DispatchQueue> completions)
    : fd_(std::move(fd)), completions_(std::move(completions)) {
    makeNonBlocking(fd_.get());
}

AsyncSocket::~AsyncSocket() {
    if (fd_) IoReactor::shared().remove(fd_.get(), reactorId_);
}

void AsyncSocket::registerWithReactor() {
    reactorId_ = IoReactor::shared().add(fd_.get(), weak_from_this());
}

std::shared_ptr<AsyncSocket> AsyncSocket::adopt(UniqueFd fd, std::shared_ptr<DispatchQueue> completions) {
    std::shared_ptr<AsyncSocket> socket(new AsyncSocket(std::move(fd), std::move(completions)));
    socket->registerWithReactor();
    return socket;
}

std::shared_ptr<AsyncSocket> AsyncSocket::connect(UniqueFd fd, const sockaddr_storage& address, socklen_t length,
                                                  std::shared_ptr<DispatchQueue> completions, ConnectDone done) {
    std::shared_ptr<AsyncSocket> socket(new AsyncSocket(std::move(fd), std::move(completions)));
    socket->registerWithReactor();
    std::lock_guard lock(socket->mutex_);
    socket->connectDone_ = std::move(done);
    socket->connecting_ = true;
    int rc = 0;
    do {
        rc = ::connect(socket->fd_.get(), reinterpret_cast<const sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 || errno == EINPROGRESS) {
        socket->rearm();
        return socket;
    }
    const auto error = NetworkError::fromErrno(errno);
    socket->connecting_ = false;
    socket->readError_ = socket->writeError_ = error;
    socket->post([done = std::exchange(socket->connectDone_, nullptr), error] { done(error); });
    // Always queued: the caller has not got the socket yet.
    for (auto& work : std::exchange(socket->ready_, {}))
        socket->completions_->async(std::move(work));
    return socket;
}

void AsyncSocket::setCompletionQueue(std::shared_ptr<DispatchQueue> completions) {
    std::lock_guard lock(mutex_);
    completions_ = std::move(completions);
}

void AsyncSocket::read(size_t maxBytes, ReadDone done) {
    {
        std::lock_guard lock(mutex_);
        reads_.push_back({maxBytes == 0 ? 1 : maxBytes, std::move(done)});
        progress();
    }
    deliver();
}

void AsyncSocket::write(Bytes bytes, WriteDone done) {
    {
        std::lock_guard lock(mutex_);
        writes_.push_back({WriteKind::Data, std::move(bytes), 0, std::move(done)});
        progress();
    }
    deliver();
}

void AsyncSocket::shutdownWriteAfterQueued() {
    {
        std::lock_guard lock(mutex_);
        writes_.push_back({WriteKind::ShutdownWrite, {}, 0, nullptr});
        progress();
    }
    deliver();
}

void AsyncSocket::closeAfterWrites() {
    {
        std::lock_guard lock(mutex_);
        writes_.push_back({WriteKind::Close, {}, 0, nullptr});
        progress();
    }
    deliver();
}

void AsyncSocket::shutdownRead() {
    {
        std::lock_guard lock(mutex_);
        readEnded_ = true;
        if (fd_) ::shutdown(fd_.get(), SHUT_RD);
        progress();
    }
    deliver();
}

void AsyncSocket::close() {
    {
        std::lock_guard lock(mutex_);
        closeLocked();
    }
    deliver();
}

void AsyncSocket::reset() {
    {
        std::lock_guard lock(mutex_);
        if (fd_) {
            linger abortive{1, 0};
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        closeLocked();
    }
    deliver();
}

bool AsyncSocket::isOpen() const {
    std::lock_guard lock(mutex_);
    return fd_.valid();
}

void AsyncSocket::onReady(std::uint32_t /*events*/) {
    {
        std::lock_guard lock(mutex_);
        if (!fd_) return;
        if (connecting_) progressConnect();
        progress();
    }
    deliver();
}

void AsyncSocket::progress() {
    if (connecting_) {
        rearm();
        return;
    }
    progressReads();
    progressWrites();
    rearm();
}

void AsyncSocket::progressConnect() {
    int code = 0;
    socklen_t length = sizeof code;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &code, &length) != 0) code = errno;
    if (code == EINPROGRESS || code == EALREADY) return;
    connecting_ = false;
    auto done = std::exchange(connectDone_, nullptr);
    if (code == 0) {
        if (done) post([done] { done(std::nullopt); });
        return;
    }
    const auto error = NetworkError::fromErrno(code);
    readError_ = writeError_ = error;
    if (done) post([done, error] { done(error); });
}

void AsyncSocket::progressReads() {
    while (!reads_.empty()) {
        auto& front = reads_.front();
        if (!fd_) readError_ = NetworkError::fromErrno(ECANCELED);
        if (readError_ || readEnded_) {
            post([done = std::move(front.done), error = readError_] { done({}, error); });
            reads_.pop_front();
            continue;
        }
        Bytes buffer(front.maxBytes);
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (n > 0) {
            buffer.resize(static_cast<size_t>(n));
            post([done = std::move(front.done), buffer = std::move(buffer)]() mutable {
                done(std::move(buffer), std::nullopt);
            });
            reads_.pop_front();
        } else if (n == 0) {
            readEnded_ = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else if (errno != EINTR) {
            readError_ = NetworkError::fromErrno(errno);
        }
    }
}

void AsyncSocket::progressWrites() {
    while (!writes_.empty()) {
        auto& front = writes_.front();
        if (!fd_) writeError_ = NetworkError::fromErrno(ECANCELED);
        if (writeError_) {
            if (front.done) post([done = std::move(front.done), error = writeError_] { done(error); });
            writes_.pop_front();
            continue;
        }
        if (front.kind == WriteKind::ShutdownWrite) {
            ::shutdown(fd_.get(), SHUT_WR);
            writeShut_ = true;
            writes_.pop_front();
            continue;
        }
        if (front.kind == WriteKind::Close) {
            writes_.pop_front();
            closeLocked();
            return;
        }
        if (writeShut_) {
            writeError_ = NetworkError::fromErrno(EPIPE);
            continue;
        }
        while (front.offset < front.bytes.size()) {
            const ssize_t n =
                ::send(fd_.get(), front.bytes.data() + front.offset, front.bytes.size() - front.offset, MSG_NOSIGNAL);
            if (n >= 0) {
                front.offset += static_cast<size_t>(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            } else if (errno != EINTR) {
                writeError_ = NetworkError::fromErrno(errno);
                break;
            }
        }
        if (writeError_) continue;
        if (front.done) post([done = std::move(front.done)] { done(std::nullopt); });
        writes_.pop_front();
    }
}

void AsyncSocket::closeLocked() {
    if (fd_) {
        IoReactor::shared().remove(fd_.get(), reactorId_);
        fd_.reset();
    }
    connecting_ = false;
    keepAlive_.reset();
    if (auto done = std::exchange(connectDone_, nullptr)) {
        post([done] { done(NetworkError::fromErrno(ECANCELED)); });
    }
    failAll(NetworkError::fromErrno(ECANCELED));
}

void AsyncSocket::failAll(const NetworkError& error) {
    if (!readError_ && !readEnded_) readError_ = error;
    if (!writeError_) writeError_ = error;
    progressReads();
    progressWrites();
}

void AsyncSocket::rearm() {
    // Callers hold a reference while they are here, so dropping this one never destroys us.
    if (writes_.empty() || !fd_) {
        keepAlive_.reset();
    } else if (!keepAlive_) {
        keepAlive_ = shared_from_this();
    }
    if (!fd_) return;
    std::uint32_t events = 0;
    if (connecting_) {
        events = EPOLLOUT;
    } else {
        if (!reads_.empty()) events |= EPOLLIN;
        if (!writes_.empty()) events |= EPOLLOUT;
    }
    if (events != 0) IoReactor::shared().arm(fd_.get(), reactorId_, events);
}

void AsyncSocket::post(std::function<void()> work) {
    ready_.push_back(std::move(work));
}

void AsyncSocket::deliver() {
    constexpr int kMaxInlineDepth = 8;
    thread_local int inlineDepth = 0;
    std::vector<std::function<void()>> ready;
    std::shared_ptr<DispatchQueue> completions;
    {
        std::lock_guard lock(mutex_);
        if (ready_.empty()) return;
        ready.swap(ready_);
        completions = completions_;
    }
    for (auto& work : ready) {
        // Inline only behind nothing of ours still queued, so completions keep their order.
        if (queued_ == 0 && inlineDepth < kMaxInlineDepth && completions->isCurrent()) {
            ++inlineDepth;
            work();
            --inlineDepth;
            continue;
        }
        ++queued_;
        completions->async([self = shared_from_this(), work = std::move(work)] {
            work();
            --self->queued_;
        });
    }
}

}  // namespace tervix::platform
