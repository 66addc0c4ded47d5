#include "Platform/NetworkExtension/NEAppProxyUDPFlow.h"

#include <cerrno>

namespace tervix::platform {

std::shared_ptr<NEAppProxyUDPFlow> NEAppProxyUDPFlow::make(NEFlowMetaData metaData,
                                                           std::optional<NetworkError> openResult) {
    return std::shared_ptr<NEAppProxyUDPFlow>(new NEAppProxyUDPFlow(std::move(metaData), std::move(openResult)));
}

NEAppProxyUDPFlow::NEAppProxyUDPFlow(NEFlowMetaData metaData, std::optional<NetworkError> openResult)
    : NEAppProxyFlow(std::move(metaData)),
      openResult_(std::move(openResult)),
      queue_(DispatchQueue::serial("dev.tervix.ne.udpflow")) {}

void NEAppProxyUDPFlow::open(OpenCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        opened_ = !openResult_;
    }
    queue_->async([completion = std::move(completion), result = openResult_] { completion(result); });
}

void NEAppProxyUDPFlow::readDatagrams(ReadCompletion completion) {
    std::lock_guard lock(mutex_);
    if (!opened_ || readClosed_) {
        queue_->async([completion = std::move(completion)] {
            completion(std::nullopt, std::nullopt, NetworkError::fromErrno(ENOTCONN));
        });
        return;
    }
    reads_.push_back(std::move(completion));
    serveReads();
}

void NEAppProxyUDPFlow::serveReads() {
    while (!reads_.empty() && (!incoming_.empty() || inputEnded_)) {
        std::vector<Bytes> datagrams;
        std::vector<NWEndpoint> endpoints;
        for (auto& datagram : incoming_) {
            datagrams.push_back(std::move(datagram.data));
            endpoints.push_back(std::move(datagram.endpoint));
        }
        incoming_.clear();
        queue_->async([completion = std::move(reads_.front()), datagrams = std::move(datagrams),
                       endpoints = std::move(endpoints)]() mutable {
            completion(std::move(datagrams), std::move(endpoints), std::nullopt);
        });
        reads_.pop_front();
    }
}

void NEAppProxyUDPFlow::writeDatagrams(std::vector<Bytes> datagrams, std::vector<NWEndpoint> sentBy,
                                       WriteCompletion completion) {
    std::optional<NetworkError> error;
    std::function<void(const Datagram&)> handler;
    {
        std::lock_guard lock(mutex_);
        if (!opened_ || writeClosed_ || datagrams.size() != sentBy.size()) {
            error = NetworkError::fromErrno(EINVAL);
        } else if (writtenHandler_) {
            handler = writtenHandler_;
        } else {
            for (size_t i = 0; i < datagrams.size(); ++i)
                written_.push_back({std::move(datagrams[i]), std::move(sentBy[i])});
        }
    }
    // A driver carrying answers to a real client keeps none of them.
    if (handler) {
        for (size_t i = 0; i < datagrams.size(); ++i)
            handler({std::move(datagrams[i]), std::move(sentBy[i])});
    }
    if (completion) queue_->async([completion = std::move(completion), error] { completion(error); });
}

void NEAppProxyUDPFlow::closeReadWithError(std::optional<NetworkError> /*error*/) {
    std::lock_guard lock(mutex_);
    readClosed_ = true;
    inputEnded_ = true;
    serveReads();
}

void NEAppProxyUDPFlow::closeWriteWithError(std::optional<NetworkError> /*error*/) {
    std::lock_guard lock(mutex_);
    writeClosed_ = true;
}

void NEAppProxyUDPFlow::deliver(Datagram datagram) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(datagram));
    serveReads();
}

void NEAppProxyUDPFlow::endInput() {
    std::lock_guard lock(mutex_);
    inputEnded_ = true;
    serveReads();
}

std::vector<NEAppProxyUDPFlow::Datagram> NEAppProxyUDPFlow::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

void NEAppProxyUDPFlow::onWritten(std::function<void(const Datagram&)> handler) {
    std::lock_guard lock(mutex_);
    writtenHandler_ = std::move(handler);
}

bool NEAppProxyUDPFlow::isClosed() const {
    std::lock_guard lock(mutex_);
    return readClosed_ && writeClosed_;
}

}  // namespace tervix::platform
