/*
 * Drives a non-blocking stream socket through the shared IoReactor. Each public operation queues
 * its work under one direction's lock, tries it at once, and then calls rearm to ask the reactor
 * for the readiness still wanted. onReady does the same for connect, reads and writes when the
 * descriptor fires. Finished operations are gathered in that half's OrderedDelivery and passed to
 * the completion queue by deliver only after the lock is released. The descriptor, connect state
 * and queue change only with both locks held, so either lock is enough to read them. The one-shot
 * arming state has a lock of its own.
 */
#include "Platform/Network/AsyncSocket.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Network/ReceiveBuffers.h"

namespace tervix::platform {
namespace {

// Completions run in place nest at most this deep on one thread, so a pump whose completion
// issues its next operation unwinds now and then.
constexpr int kMaxInlineDepth = 32;

// One counter per thread, shared by every socket's deliveries on that thread, so nesting across
// different sockets counts toward the same limit.
int& inlineDepth() {
    thread_local int depth = 0;
    return depth;
}

void makeNonBlocking(int fd) {
    // Adds O_NONBLOCK to the existing flags rather than replacing them, so the other status flags
    // survive.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

AsyncSocket::Half::Half() : ready(kMaxInlineDepth, inlineDepth) {}

AsyncSocket::AsyncSocket(UniqueFd fd, std::shared_ptr<DispatchQueue> completions)
    : fd_(std::move(fd)), completions_(std::move(completions)) {
    // Non-blocking, so connect, recv and send on a caller's thread return EINPROGRESS or EAGAIN
    // instead of waiting.
    makeNonBlocking(fd_.get());
}

AsyncSocket::~AsyncSocket() {
    // Only while the socket is still open: closeLocked has already removed the registration and
    // emptied fd_.
    if (fd_) IoReactor::shared().remove(fd_.get(), reactorId_);
}

void AsyncSocket::registerWithReactor() {
    // weak_from_this is empty inside the constructor, so registration is a separate step taken
    // after a shared_ptr owns the socket. The reactor holds only a weak reference.
    reactorId_ = IoReactor::shared().add(fd_.get(), weak_from_this());
}

std::shared_ptr<AsyncSocket> AsyncSocket::adopt(UniqueFd fd, std::shared_ptr<DispatchQueue> completions) {
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<AsyncSocket> socket(new AsyncSocket(std::move(fd), std::move(completions)));
    socket->registerWithReactor();
    return socket;
}

std::shared_ptr<AsyncSocket> AsyncSocket::connect(UniqueFd fd, const sockaddr_storage& address, socklen_t length,
                                                  std::shared_ptr<DispatchQueue> completions, ConnectDone done) {
    std::shared_ptr<AsyncSocket> socket(new AsyncSocket(std::move(fd), std::move(completions)));
    socket->registerWithReactor();
    {
        std::scoped_lock lock(socket->readHalf_.mutex, socket->writeHalf_.mutex);
        socket->connectDone_ = std::move(done);
        socket->connecting_ = true;
        int rc = 0;
        do {
            rc = ::connect(socket->fd_.get(), reinterpret_cast<const sockaddr*>(&address), length);
        } while (rc != 0 && errno == EINTR);
        // Both immediate success and EINPROGRESS wait for the reactor: with connecting_ set, rearm
        // arms EPOLLOUT and progressConnect reads the outcome. Even an instant connect therefore
        // completes later, not inside this call.
        if (rc == 0 || errno == EINPROGRESS) {
            socket->rearm();
            return socket;
        }
        const auto error = NetworkError::fromErrno(errno);
        socket->connecting_ = false;
        // Both sides take the connect error, so every later read and write fails with it.
        socket->readError_ = socket->writeError_ = error;
        socket->readHalf_.ready.add([done = std::exchange(socket->connectDone_, nullptr), error] { done(error); });
    }
    // Always queued: the caller has not got the socket yet.
    socket->readHalf_.ready.deliver(socket->completions_, false, socket);
    return socket;
}

void AsyncSocket::setCompletionQueue(std::shared_ptr<DispatchQueue> completions) {
    // Both locks, because deliver reads completions_ under either half's lock.
    std::scoped_lock lock(readHalf_.mutex, writeHalf_.mutex);
    completions_ = std::move(completions);
}

void AsyncSocket::runCompletionsOnReactor() {
    reactorRuns_ = true;
}

void AsyncSocket::read(size_t maxBytes, ReadDone done) {
    {
        std::lock_guard lock(readHalf_.mutex);
        // A limit of 0 becomes 1: a zero-length recv would return 0, which progressReads takes as
        // end of stream.
        reads_.push_back({maxBytes == 0 ? 1 : maxBytes, std::move(done)});
        progressReads();
        rearm();
    }
    deliver(readHalf_);
}

void AsyncSocket::write(Bytes bytes, WriteDone done) {
    enqueueWrite({WriteKind::Data, std::move(bytes), 0, std::move(done)});
}

void AsyncSocket::shutdownWriteAfterQueued() {
    enqueueWrite({WriteKind::ShutdownWrite, {}, 0, nullptr});
}

void AsyncSocket::closeAfterWrites() {
    enqueueWrite({WriteKind::Close, {}, 0, nullptr});
}

void AsyncSocket::enqueueWrite(PendingWrite write) {
    bool closeNow = false;
    {
        std::lock_guard lock(writeHalf_.mutex);
        writes_.push_back(std::move(write));
        // progressWrites reports a queued Close instead of closing, because close() takes both
        // locks and this one is not recursive.
        closeNow = progressWrites();
        rearm();
    }
    if (closeNow) close();
    deliver(writeHalf_);
}

void AsyncSocket::shutdownRead() {
    {
        std::lock_guard lock(readHalf_.mutex);
        readEnded_ = true;
        if (fd_) ::shutdown(fd_.get(), SHUT_RD);
        // With readEnded_ set, progressReads completes every pending read with empty bytes and no
        // error.
        progressReads();
        rearm();
    }
    deliver(readHalf_);
}

void AsyncSocket::close() {
    {
        std::scoped_lock lock(readHalf_.mutex, writeHalf_.mutex);
        closeLocked();
    }
    deliver(readHalf_);
    deliver(writeHalf_);
}

void AsyncSocket::reset() {
    {
        std::scoped_lock lock(readHalf_.mutex, writeHalf_.mutex);
        if (fd_) {
            // Linger on with a zero timeout makes the close send a reset instead of the normal end
            // of stream.
            linger abortive{1, 0};
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        closeLocked();
    }
    deliver(readHalf_);
    deliver(writeHalf_);
}

bool AsyncSocket::isOpen() const {
    // fd_ changes only with both locks held, so holding the read lock alone is enough to read it.
    std::lock_guard lock(readHalf_.mutex);
    return fd_.valid();
}

void AsyncSocket::onReady(std::uint32_t /*events*/) {
    {
        // The registration fired, so nothing is armed any more.
        std::lock_guard lock(armMutex_);
        // EPOLLONESHOT disables the registration after each report. Clearing armed_ makes the next
        // rearm call epoll_ctl even when the interest is unchanged.
        armed_ = 0;
    }
    bool connecting = false;
    {
        std::lock_guard lock(readHalf_.mutex);
        if (!fd_) return;
        connecting = connecting_;
    }
    if (connecting) {
        // connecting_ was read under one lock and is checked again under both, since a close may
        // have run in between.
        std::scoped_lock lock(readHalf_.mutex, writeHalf_.mutex);
        if (fd_ && connecting_) progressConnect();
    }
    {
        std::lock_guard lock(readHalf_.mutex);
        if (fd_) {
            // The reported events are not consulted: recv and send report EAGAIN themselves, so
            // each side just tries again.
            progressReads();
            rearm();
        }
    }
    bool closeNow = false;
    {
        std::lock_guard lock(writeHalf_.mutex);
        if (fd_) {
            closeNow = progressWrites();
            rearm();
        }
    }
    if (closeNow) close();
    // In place only while nothing else waits for the reactor: when several sockets are ready
    // at once, their work is spread over the pool rather than run one after another here.
    const bool inPlace = IoReactor::servingOnlyOne();
    deliver(readHalf_, inPlace);
    deliver(writeHalf_, inPlace);
}

void AsyncSocket::progressConnect() {
    // SO_ERROR holds the outcome of a non-blocking connect. If getsockopt itself fails, its own
    // errno stands in.
    int code = 0;
    socklen_t length = sizeof code;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &code, &length) != 0) code = errno;
    if (code == EINPROGRESS || code == EALREADY) {
        rearm();
        return;
    }
    connecting_ = false;
    auto done = std::exchange(connectDone_, nullptr);
    if (code == 0) {
        // The connect completion goes on the read half, so it is ordered before any read
        // completion that follows it.
        if (done) readHalf_.ready.add([done] { done(std::nullopt); });
        return;
    }
    const auto error = NetworkError::fromErrno(code);
    readError_ = writeError_ = error;
    if (done) readHalf_.ready.add([done, error] { done(error); });
}

void AsyncSocket::progressReads() {
    auto& ready = readHalf_.ready;
    // Nothing is read while connecting. Once the socket is closed, each pending read fails with
    // ECANCELED.
    while (!connecting_ && !reads_.empty()) {
        auto& front = reads_.front();
        if (!fd_) readError_ = NetworkError::fromErrno(ECANCELED);
        if (readError_ || readEnded_) {
            // After an error or end of stream, each remaining read completes with empty bytes and
            // the error, or with no error at end of stream.
            ready.add([done = std::move(front.done), error = readError_] { done({}, error); });
            reads_.pop_front();
            continue;
        }
        auto buffer = receive_buffers::take(front.maxBytes);
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (n > 0) {
            // Shrinks the buffer to what arrived: a 4096-byte limit that receives 1500 bytes hands
            // over 1500.
            buffer.resize(static_cast<size_t>(n));
            ready.add([done = std::move(front.done), buffer = std::move(buffer)]() mutable {
                done(std::move(buffer), std::nullopt);
            });
            reads_.pop_front();
            continue;
        }
        // Handed back whole, so the next read takes it without clearing it again.
        const int error = errno;
        receive_buffers::recycle(std::move(buffer));
        // End of stream completes this read and the rest on the next pass. EAGAIN leaves the read
        // queued for the reactor. EINTR retries with a fresh buffer. Any other error fails this
        // read and the rest.
        if (n == 0) {
            readEnded_ = true;
        } else if (error == EAGAIN || error == EWOULDBLOCK) {
            break;
        } else if (error != EINTR) {
            readError_ = NetworkError::fromErrno(error);
        }
    }
    wantRead_ = !reads_.empty();
}

bool AsyncSocket::progressWrites() {
    auto& ready = writeHalf_.ready;
    bool closeNow = false;
    while (!connecting_ && !writes_.empty()) {
        auto& front = writes_.front();
        if (!fd_) writeError_ = NetworkError::fromErrno(ECANCELED);
        if (writeError_) {
            // Shutdown and Close entries carry no completion, so after an error they are dropped
            // without running.
            if (front.done) ready.add([done = std::move(front.done), error = writeError_] { done(error); });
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
            // The close needs the read side's lock too; the caller closes once this one is
            // released, which also drops this entry.
            closeNow = true;
            break;
        }
        if (writeShut_) {
            writeError_ = NetworkError::fromErrno(EPIPE);
            // Data queued after a half-close fails with EPIPE on the next pass through the error
            // branch above.
            continue;
        }
        bool blocked = false;
        // offset keeps partial progress. For example, 10000 bytes with 6000 accepted before EAGAIN
        // resumes at byte 6000 on the next ready report. MSG_NOSIGNAL turns a broken pipe into
        // EPIPE instead of SIGPIPE.
        while (front.offset < front.bytes.size()) {
            const ssize_t n =
                ::send(fd_.get(), front.bytes.data() + front.offset, front.bytes.size() - front.offset, MSG_NOSIGNAL);
            if (n >= 0) {
                front.offset += static_cast<size_t>(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                blocked = true;
                break;
            } else if (errno != EINTR) {
                writeError_ = NetworkError::fromErrno(errno);
                break;
            }
        }
        if (blocked) break;
        if (writeError_) continue;
        if (front.done) ready.add([done = std::move(front.done)] { done(std::nullopt); });
        // Sent bytes go back to the receive buffer pool.
        receive_buffers::recycle(std::move(front.bytes));
        writes_.pop_front();
    }
    // No writability is wanted once a close is reached, since that close follows without waiting.
    wantWrite_ = !writes_.empty() && !closeNow;
    // Callers hold a reference while they are here, so dropping this one never destroys us.
    if (writes_.empty() || !fd_) {
        keepAlive_.reset();
    } else if (!keepAlive_) {
        keepAlive_ = shared_from_this();
    }
    return closeNow;
}

void AsyncSocket::closeLocked() {
    if (fd_) {
        // The removal comes before the reset, because epoll_ctl cannot delete a descriptor that
        // has already been closed.
        IoReactor::shared().remove(fd_.get(), reactorId_);
        fd_.reset();
    }
    connecting_ = false;
    if (auto done = std::exchange(connectDone_, nullptr)) {
        readHalf_.ready.add([done] { done(NetworkError::fromErrno(ECANCELED)); });
    }
    failAll(NetworkError::fromErrno(ECANCELED));
}

void AsyncSocket::failAll(const NetworkError& error) {
    // An earlier error, or an end of stream on the read side, is kept, so a pending read still
    // sees end of stream rather than ECANCELED.
    if (!readError_ && !readEnded_) readError_ = error;
    if (!writeError_) writeError_ = error;
    progressReads();
    progressWrites();
}

void AsyncSocket::rearm() {
    if (!fd_) return;
    std::lock_guard lock(armMutex_);
    // Read under the arm lock, so the last of two racing sides arms for both.
    std::uint32_t events = 0;
    // While connecting, only EPOLLOUT is asked for, since writability signals the connect's
    // outcome.
    if (connecting_) {
        events = EPOLLOUT;
    } else {
        if (wantRead_) events |= EPOLLIN;
        if (wantWrite_) events |= EPOLLOUT;
    }
    // Skips the system call when nothing new is wanted: with EPOLLIN|EPOLLOUT armed, asking for
    // EPOLLIN alone changes nothing.
    if ((events & ~armed_) == 0) return;
    armed_ = events;
    IoReactor::shared().arm(fd_.get(), reactorId_, events);
}

void AsyncSocket::deliver(Half& half, bool fromReactor) {
    if (half.ready.empty()) return;
    std::shared_ptr<DispatchQueue> completions;
    {
        std::lock_guard lock(half.mutex);
        completions = completions_;
    }
    // Holds the socket alive while its completions run, even if one of them drops the last outside
    // reference.
    const auto owner = shared_from_this();
    const bool global = completions == DispatchQueue::global();
    if (fromReactor && reactorRuns_) {
        // In a turn of the queue, so the completions see themselves on it as anywhere else. A
        // busy serial queue takes them in its own turn, behind what it holds.
        auto inTurn = [&] { half.ready.deliver(completions, true, owner); };
        // sync or runIfIdle returns false when it cannot run now, and the completions then fall
        // through to the normal path.
        if (global ? completions->sync(inTurn) : completions->runIfIdle(inTurn)) return;
    }
    // Completions for the global queue may run on any of the pool's threads, so a caller
    // already on one (a relay's strand writing a chunk) runs them in place too.
    const bool here = completions->isCurrent() || (global && DispatchQueue::onAnyQueue());
    // In place only for a caller already on the completion queue. Otherwise the completions are
    // queued.
    half.ready.deliver(completions, here, owner);
}

}  // namespace tervix::platform
