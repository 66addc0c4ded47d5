/*
 * Reads the start of an intercepted TCP flow until SNIExtractor judges the ClientHello complete,
 * the stream ends or a deadline passes, then calls done_ once, outside the lock, with the bytes.
 * When the deadline decides, a read is still pending. Its result goes to a LateRead handed to
 * done_, which whoever takes over the flow collects with deliverTo.
 */
#include "ProxyExtension/Flows/ClientHelloReader.h"

#include "Platform/Dispatch/DispatchQueue.h"
#include "Shared/SNIExtractor.h"

namespace tervix {

using platform::Bytes;
using platform::NetworkError;

void LateRead::deliverTo(Handler handler) {
    // complete and deliverTo meet under mutex_; whichever comes second runs the handler, outside
    // the lock. A LateRead carries only one result.
    std::unique_lock lock(mutex_);
    if (!arrived_) {
        handler_ = std::move(handler);
        return;
    }
    lock.unlock();
    handler(std::move(data_), std::move(error_));
}

void LateRead::complete(std::optional<Bytes> data, std::optional<NetworkError> error) {
    std::unique_lock lock(mutex_);
    if (!handler_) {
        arrived_ = true;
        data_ = std::move(data);
        error_ = std::move(error);
        return;
    }
    auto handler = std::move(handler_);
    lock.unlock();
    handler(std::move(data), std::move(error));
}

bool ClientHelloReader::wantsMore(const Bytes& bytes) {
    return SNIExtractor::helloIncomplete(bytes);
}

void ClientHelloReader::read(std::shared_ptr<platform::NEAppProxyTCPFlow> tcp, platform::Scheduler& scheduler,
                             std::chrono::milliseconds wait, Done done) {
    // Owned only by the pending read's completion, so the scheduler and wait must be set before
    // the first read.
    std::shared_ptr<ClientHelloReader> reader(new ClientHelloReader(std::move(tcp), std::move(done)));
    reader->scheduler_ = &scheduler;
    reader->wait_ = wait;
    reader->readOnce();
}

void ClientHelloReader::readOnce() {
    tcp_->readData([self = shared_from_this()](std::optional<Bytes> data, std::optional<NetworkError> error) {
        self->onRead(std::move(data), std::move(error));
    });
}

void ClientHelloReader::onRead(std::optional<Bytes> data, std::optional<NetworkError> error) {
    std::unique_lock lock(mutex_);
    if (decided_) {
        auto late = late_;
        lock.unlock();
        late->complete(std::move(data), std::move(error));
        return;
    }
    // A read ends the stream when it has no data, empty data or an error.
    const bool ended = !data || data->empty() || error;
    if (ended && buffer_.empty()) {
        // The first read decides alone, its error included.
        decided_ = true;
        lock.unlock();
        done_(std::move(data), std::move(error), nullptr);
        return;
    }
    if (!ended) buffer_.insert(buffer_.end(), data->begin(), data->end());
    if (!ended && wantsMore(buffer_)) {
        // Armed at the first incomplete read only; for example, with a 2 s wait, three partial
        // reads still get 2 s counted from the first one.
        const bool armDeadline = !deadlineSet_;
        deadlineSet_ = true;
        lock.unlock();
        if (armDeadline) {
            // Weak, so a decided reader never keeps the flow open until its deadline.
            scheduler_->schedule(wait_, [weak = weak_from_this()] {
                // onDeadline then runs on the global queue, not on the scheduler's callback.
                platform::DispatchQueue::global()->async([weak] {
                    if (auto self = weak.lock()) self->onDeadline();
                });
            });
        }
        readOnce();
        return;
    }
    // A stream that ended after some bytes is seen again by whoever reads next.
    decided_ = true;
    auto bytes = std::move(buffer_);
    lock.unlock();
    done_(std::move(bytes), std::nullopt, nullptr);
}

void ClientHelloReader::onDeadline() {
    std::unique_lock lock(mutex_);
    if (decided_) return;
    decided_ = true;
    late_ = std::make_shared<LateRead>();
    auto bytes = std::move(buffer_);
    auto late = late_;
    lock.unlock();
    done_(std::move(bytes), std::nullopt, std::move(late));
}

}  // namespace tervix
