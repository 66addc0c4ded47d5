#include "Platform/NetworkExtension/NEAppProxyTCPFlow.h"

#include <cerrno>

#include "Platform/Network/AsyncSocket.h"

namespace tervix::platform {

std::shared_ptr<NEAppProxyTCPFlow> NEAppProxyTCPFlow::make(UniqueFd client, NWEndpoint remoteEndpoint,
                                                           NEFlowMetaData metaData,
                                                           std::optional<NetworkError> openResult) {
    return std::shared_ptr<NEAppProxyTCPFlow>(new NEAppProxyTCPFlow(std::move(client), std::move(remoteEndpoint),
                                                                    std::move(metaData), std::move(openResult)));
}

NEAppProxyTCPFlow::NEAppProxyTCPFlow(UniqueFd client, NWEndpoint remoteEndpoint, NEFlowMetaData metaData,
                                     std::optional<NetworkError> openResult)
    : NEAppProxyFlow(std::move(metaData)),
      remoteEndpoint_(std::move(remoteEndpoint)),
      openResult_(std::move(openResult)),
      queue_(DispatchQueue::global()),
      socket_(AsyncSocket::adopt(std::move(client), queue_)) {}

void NEAppProxyTCPFlow::open(OpenCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        opened_ = !openResult_;
    }
    queue_->async([completion = std::move(completion), result = openResult_] { completion(result); });
}

void NEAppProxyTCPFlow::readData(ReadCompletion completion) {
    bool opened = false;
    {
        std::lock_guard lock(mutex_);
        opened = opened_;
    }
    if (!opened) {
        queue_->async(
            [completion = std::move(completion)] { completion(std::nullopt, NetworkError::fromErrno(ENOTCONN)); });
        return;
    }
    socket_->read(kMaxRead, [completion = std::move(completion)](Bytes bytes, std::optional<NetworkError> error) {
        if (error) return completion(std::nullopt, error);
        completion(std::move(bytes), std::nullopt);
    });
}

void NEAppProxyTCPFlow::write(Bytes data, WriteCompletion completion) {
    bool opened = false;
    {
        std::lock_guard lock(mutex_);
        opened = opened_;
    }
    if (!opened) {
        queue_->async([completion = std::move(completion)] { completion(NetworkError::fromErrno(ENOTCONN)); });
        return;
    }
    socket_->write(std::move(data), std::move(completion));
}

void NEAppProxyTCPFlow::runCompletionsOnReactor() {
    socket_->runCompletionsOnReactor();
}

void NEAppProxyTCPFlow::closeReadWithError(std::optional<NetworkError> error) {
    closeSide(true, error);
}

void NEAppProxyTCPFlow::closeWriteWithError(std::optional<NetworkError> error) {
    closeSide(false, error);
}

void NEAppProxyTCPFlow::closeSide(bool read, const std::optional<NetworkError>& error) {
    bool bothClosed = false;
    {
        std::lock_guard lock(mutex_);
        (read ? readClosed_ : writeClosed_) = true;
        bothClosed = readClosed_ && writeClosed_;
    }
    if (error) {
        socket_->reset();
    } else if (read) {
        socket_->shutdownRead();
    } else {
        socket_->shutdownWriteAfterQueued();
    }
    if (bothClosed) socket_->closeAfterWrites();
}

}  // namespace tervix::platform
