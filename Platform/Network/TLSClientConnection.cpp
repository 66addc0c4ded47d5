#include "Platform/Network/TLSClientConnection.h"

#include <cerrno>
#include <utility>

namespace tervix::platform {
namespace {

constexpr size_t kTransportRead = 65536;

// A pump that receives again from its completion, with the bytes already there, unwinds after
// this many completions run in place on one thread.
constexpr int kMaxInPlaceDepth = 8;

int& receivesInPlace() {
    thread_local int depth = 0;
    return depth;
}

NetworkError tlsError(std::string description) {
    return NetworkError{EPROTO, std::move(description)};
}

}  // namespace

std::shared_ptr<NWConnection> TLSClientConnection::create(std::string address, std::uint16_t port,
                                                          std::string tlsHost) {
    return std::shared_ptr<NWConnection>(new TLSClientConnection(std::move(address), port, std::move(tlsHost)));
}

TLSClientConnection::TLSClientConnection(std::string address, std::uint16_t port, std::string tlsHost)
    : NWConnection(address, port),
      tlsHost_(std::move(tlsHost)),
      strand_(DispatchQueue::serial("dev.tervix.nwconnection.tls")),
      transport_(NWConnection::create(std::move(address), port)),
      served_(kMaxInPlaceDepth, receivesInPlace) {
    // The transport's handlers only feed and drain the session on the strand.
    transport_->runHandlersOnReactor();
}

std::shared_ptr<TLSClientConnection> TLSClientConnection::self() {
    return std::static_pointer_cast<TLSClientConnection>(shared_from_this());
}

void TLSClientConnection::setStateUpdateHandler(StateHandler handler) {
    // In place on an idle strand, so a start that follows finds the strand idle too.
    onStrand([self = self(), handler = std::move(handler)]() mutable {
        if (self->phase_ != Phase::failed && self->phase_ != Phase::cancelled) self->handler_ = std::move(handler);
    });
}

void TLSClientConnection::start(std::shared_ptr<DispatchQueue> queue) {
    {
        std::lock_guard lock(handlerQueueMutex_);
        if (!handlerQueue_) handlerQueue_ = queue;
    }
    // On an idle strand the dial is set going at once, on the caller's thread, a thread hop
    // sooner, and after the strand's turn: the connection's news then finds the strand idle
    // and is served where it arrives, rather than left for this thread, which has work of its
    // own (an intercepted flow's handshake with its client).
    bool dial = false;
    if (strand_->runIfIdle([&] { dial = prepareTransport(queue); })) {
        if (dial) transport_->start(strand_);
        return;
    }
    strand_->async([self = self(), queue = std::move(queue)] {
        if (self->prepareTransport(queue)) self->transport_->start(self->strand_);
    });
}

bool TLSClientConnection::prepareTransport(const std::shared_ptr<DispatchQueue>& queue) {
    if (phase_ != Phase::setup) return false;
    queue_ = queue;
    phase_ = Phase::connecting;
    report(State::preparing, std::nullopt);
    std::weak_ptr<TLSClientConnection> weak = self();
    transport_->setStateUpdateHandler([weak](State state, std::optional<NetworkError> error) {
        if (auto self = weak.lock()) {
            self->onTransportState(state, error);
            self->handOverReceives();
        }
    });
    // The transport's handlers run on the strand, so no session work is ever concurrent. A
    // cancel that comes before the transport starts leaves it nothing to dial.
    return true;
}

void TLSClientConnection::onTransportState(State state, const std::optional<NetworkError>& error) {
    if (phase_ != Phase::connecting && phase_ != Phase::handshaking && phase_ != Phase::ready) return;
    if (state == State::ready && phase_ == Phase::connecting) return beginHandshake();
    if (state == State::failed) fail(error.value_or(NetworkError::fromErrno(ECONNABORTED)));
}

void TLSClientConnection::beginHandshake() {
    session_ = ssl::TLSClientSession::make(tlsHost_);
    if (!session_) return fail(tlsError("TLS client could not be set up for " + tlsHost_));
    phase_ = Phase::handshaking;
    advanceHandshake();
}

void TLSClientConnection::advanceHandshake() {
    const auto step = session_->handshake();
    flushOutput({});
    switch (step) {
        case ssl::TLSClientSession::Step::needsInput:
            if (transportEnded_) return fail(failure_.value_or(tlsError("the server closed during the TLS handshake")));
            return readTransport();
        case ssl::TLSClientSession::Step::failed:
            return fail(tlsError(session_->failure()));
        case ssl::TLSClientSession::Step::done:
            break;
    }
    phase_ = Phase::ready;
    report(State::ready, std::nullopt);
    for (auto pending = std::exchange(sends_, {}); !pending.empty(); pending.pop_front())
        writeNow(std::move(pending.front()));
    serveReceives();
}

void TLSClientConnection::readTransport() {
    if (reading_ || transportEnded_) return;
    reading_ = true;
    transport_->receive(
        1, kTransportRead,
        [self = self()](std::optional<Bytes> content, bool isComplete, std::optional<NetworkError> error) {
            self->onTransportRead(std::move(content), isComplete, std::move(error));
        });
}

void TLSClientConnection::onTransportRead(std::optional<Bytes> content, bool isComplete,
                                          std::optional<NetworkError> error) {
    reading_ = false;
    if (phase_ != Phase::handshaking && phase_ != Phase::ready) return;
    // A read shorter than asked for is where the stream paused, mostly the end of an answer.
    const bool paused = !content || content->size() < kTransportRead;
    if (content) session_->feed(std::move(*content));
    if (isComplete || error) {
        transportEnded_ = true;
        failure_ = error;
        session_->feedEnd();
    }
    if (phase_ == Phase::handshaking) {
        advanceHandshake();
        return handOverReceives();
    }
    serveReceives();
    // Where the stream has paused, an idle handlers' queue takes the completions right here once
    // the session is drained, rather than in a later turn that may start on another thread. A
    // bulk transfer's full reads keep going through that queue, so a relay's two legs work side
    // by side.
    if (paused && !servingInPlace_ && queue_ && !served_.empty()) {
        (void)queue_->runIfIdle([this] { served_.deliver(queue_, true, self()); });
    }
    handOverReceives();
}

void TLSClientConnection::handOverReceives() {
    if (servingInPlace_ || served_.empty()) return;
    served_.deliver(queue_ ? queue_ : DispatchQueue::global(), false, self());
}

void TLSClientConnection::serveReceives() {
    while (phase_ == Phase::ready && !receives_.empty()) {
        auto& front = receives_.front();
        const auto status = session_->read(front.received, front.maximum - front.received.size());
        // A read may answer the server (a key update), which must go out.
        flushOutput({});
        std::optional<NetworkError> error;
        bool complete = false;
        switch (status) {
            case ssl::TLSClientSession::ReadStatus::data:
                if (front.received.size() < front.minimum) continue;
                break;
            case ssl::TLSClientSession::ReadStatus::needsInput:
                if (!transportEnded_) return readTransport();
                // The stream ended without close_notify: what arrived is all there is.
                complete = !failure_;
                error = failure_;
                break;
            case ssl::TLSClientSession::ReadStatus::closed:
                complete = true;
                break;
            case ssl::TLSClientSession::ReadStatus::failed:
                error = tlsError(session_->failure());
                break;
        }
        auto done = std::move(front);
        receives_.pop_front();
        std::optional<Bytes> bytes;
        if (!done.received.empty()) bytes = std::move(done.received);
        served_.add([completion = std::move(done.completion), bytes = std::move(bytes), complete, error]() mutable {
            completion(std::move(bytes), complete, error);
        });
    }
}

void TLSClientConnection::send(Bytes content, SendCompletion completion) {
    onStrand([self = self(), content = std::move(content), completion = std::move(completion)]() mutable {
        self->issueSend({std::move(content), false, std::move(completion)});
    });
}

void TLSClientConnection::onStrand(DispatchQueue::Work work) {
    // An idle strand runs the work on the caller's thread: a relay asking for its next chunk
    // saves a thread hop each time.
    auto handingOver = [self = self(), work = std::move(work)] {
        work();
        self->handOverReceives();
    };
    if (!strand_->runIfIdle(handingOver)) strand_->async(std::move(handingOver));
}

void TLSClientConnection::sendFinal(SendCompletion completion) {
    strand_->async([self = self(), completion = std::move(completion)]() mutable {
        self->issueSend({{}, true, std::move(completion)});
        self->handOverReceives();
    });
}

void TLSClientConnection::issueSend(PendingSend send) {
    switch (phase_) {
        case Phase::ready:
            return writeNow(std::move(send));
        case Phase::failed:
        case Phase::cancelled:
            return finishSend(std::move(send.completion), failure_.value_or(NetworkError::fromErrno(ECANCELED)));
        default:
            sends_.push_back(std::move(send));
    }
}

void TLSClientConnection::writeNow(PendingSend send) {
    if (!session_->write(send.content)) {
        finishSend(std::move(send.completion), tlsError(session_->failure()));
        return fail(tlsError(session_->failure()));
    }
    if (send.final) session_->shutdown();
    flushOutput(std::move(send.completion));
    if (send.final) transport_->sendFinal();
}

void TLSClientConnection::flushOutput(SendCompletion completion) {
    auto output = session_->takeOutput();
    if (output.empty()) {
        if (completion) finishSend(std::move(completion), std::nullopt);
        return;
    }
    if (!completion) return transport_->send(std::move(output));
    transport_->send(std::move(output),
                     [self = self(), completion = std::move(completion)](std::optional<NetworkError> error) mutable {
                         self->finishSend(std::move(completion), std::move(error));
                     });
}

void TLSClientConnection::finishSend(SendCompletion completion, std::optional<NetworkError> error) {
    if (!completion) return;
    auto queue = queue_ ? queue_ : DispatchQueue::global();
    queue->async([completion = std::move(completion), error = std::move(error)] { completion(error); });
}

bool TLSClientConnection::onHandlerQueue() const {
    std::lock_guard lock(handlerQueueMutex_);
    return handlerQueue_ && handlerQueue_->isCurrent();
}

void TLSClientConnection::receive(size_t minimum, size_t maximum, ReceiveCompletion completion) {
    auto serve = [self = self(), minimum, maximum](ReceiveCompletion completion) {
        self->serveReceive(minimum, maximum, std::move(completion));
    };
    // A caller on the handlers' queue that finds the strand idle gets data that is already
    // there on its own thread, once the strand is free again: a relay's next chunk then costs
    // no thread hop at all. The completions still run behind any queued before them.
    if (onHandlerQueue()) {
        std::shared_ptr<DispatchQueue> queue;
        const bool ran = strand_->runIfIdle([&] {
            servingInPlace_ = true;
            serve(std::move(completion));
            servingInPlace_ = false;
            queue = queue_ ? queue_ : DispatchQueue::global();
        });
        if (ran) return served_.deliver(queue, true, self());
    }
    onStrand([serve, completion = std::move(completion)]() mutable { serve(std::move(completion)); });
}

void TLSClientConnection::serveReceive(size_t minimum, size_t maximum, ReceiveCompletion completion) {
    PendingReceive pending{minimum == 0 ? 1 : minimum, maximum == 0 ? 1 : maximum, std::move(completion), {}};
    if (phase_ == Phase::failed || phase_ == Phase::cancelled) {
        auto error = failure_.value_or(NetworkError::fromErrno(ECANCELED));
        served_.add([completion = std::move(pending.completion), error] { completion(std::nullopt, false, error); });
        return;
    }
    receives_.push_back(std::move(pending));
    serveReceives();
}

void TLSClientConnection::fail(NetworkError error) {
    if (phase_ == Phase::failed || phase_ == Phase::cancelled) return;
    phase_ = Phase::failed;
    report(State::failed, error);
    end(std::move(error));
}

void TLSClientConnection::cancel() {
    strand_->async([self = self()] {
        if (self->phase_ == Phase::cancelled) return;
        if (self->phase_ != Phase::failed) self->report(State::cancelled, std::nullopt);
        self->phase_ = Phase::cancelled;
        self->end(NetworkError::fromErrno(ECANCELED));
        self->handOverReceives();
    });
}

void TLSClientConnection::end(NetworkError error) {
    // The handler is told once and then dropped, which also frees whatever it holds.
    handler_ = nullptr;
    transport_->cancel();
    if (!failure_) failure_ = error;
    for (auto pending = std::exchange(sends_, {}); !pending.empty(); pending.pop_front())
        finishSend(std::move(pending.front().completion), error);
    for (auto pending = std::exchange(receives_, {}); !pending.empty(); pending.pop_front()) {
        served_.add(
            [completion = std::move(pending.front().completion), error] { completion(std::nullopt, false, error); });
    }
}

void TLSClientConnection::report(State state, std::optional<NetworkError> error) {
    if (!handler_ || !queue_) return;
    // An idle handlers' queue hears the news at once, on this thread: a caller that started the
    // connection from that queue then finds it idle for its own next step, and order is kept,
    // since nothing is queued before it.
    auto tell = [handler = handler_, state, error = std::move(error)] { handler(state, error); };
    if (!queue_->runIfIdle(tell)) queue_->async(std::move(tell));
}

}  // namespace tervix::platform
