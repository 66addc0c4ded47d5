#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Network/Bytes.h"
#include "Platform/Network/NetworkError.h"
#include "Platform/NetworkExtension/NEAppProxyFlow.h"
#include "Platform/NetworkExtension/NWHostEndpoint.h"

namespace tervix::platform {

// A claimed UDP flow. The driver delivers datagrams with the endpoints they were sent to and
// collects what the provider writes back; completions run in order on the flow's queue.
class NEAppProxyUDPFlow final : public NEAppProxyFlow, public std::enable_shared_from_this<NEAppProxyUDPFlow> {
public:
    using ReadCompletion =
        std::function<void(std::optional<std::vector<Bytes>> datagrams,
                           std::optional<std::vector<NWEndpoint>> endpoints, std::optional<NetworkError> error)>;
    using WriteCompletion = std::function<void(std::optional<NetworkError> error)>;

    struct Datagram {
        Bytes data;
        NWEndpoint endpoint;  // where it was sent to, or, written back, whom it is sent by
    };

    [[nodiscard]] static std::shared_ptr<NEAppProxyUDPFlow> make(NEFlowMetaData metaData,
                                                                 std::optional<NetworkError> openResult = std::nullopt);

    void open(OpenCompletion completion) override;
    // Everything delivered since the last read; an empty list once input has ended.
    void readDatagrams(ReadCompletion completion);
    void writeDatagrams(std::vector<Bytes> datagrams, std::vector<NWEndpoint> sentBy, WriteCompletion completion);
    void closeReadWithError(std::optional<NetworkError> error);
    void closeWriteWithError(std::optional<NetworkError> error);

    // Driver side.
    void deliver(Datagram datagram);
    void endInput();
    // What the provider wrote, unless a handler takes it.
    [[nodiscard]] std::vector<Datagram> written() const;
    // Hands each written datagram to `handler` (on the writer's thread) instead of keeping it,
    // for a driver that carries answers back to a real client.
    void onWritten(std::function<void(const Datagram&)> handler);
    [[nodiscard]] bool isClosed() const;

private:
    NEAppProxyUDPFlow(NEFlowMetaData metaData, std::optional<NetworkError> openResult);
    void serveReads();  // with mutex_ held

    std::optional<NetworkError> openResult_;
    std::shared_ptr<DispatchQueue> queue_;
    mutable std::mutex mutex_;
    bool opened_ = false;
    bool inputEnded_ = false;
    bool readClosed_ = false;
    bool writeClosed_ = false;
    std::deque<Datagram> incoming_;
    std::deque<ReadCompletion> reads_;
    std::vector<Datagram> written_;
    std::function<void(const Datagram&)> writtenHandler_;
};

}  // namespace tervix::platform
