#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Network/Bytes.h"
#include "Platform/Network/NetworkError.h"
#include "Platform/NetworkExtension/NEAppProxyFlow.h"
#include "Platform/NetworkExtension/NWHostEndpoint.h"

namespace tervix::platform {

class AsyncSocket;

// A claimed TCP connection, backed by the socket of the client's end. Completions run on the
// global queue, as the platform runs them on its own threads; reads and writes are served in
// the order they were issued.
class NEAppProxyTCPFlow final : public NEAppProxyFlow, public std::enable_shared_from_this<NEAppProxyTCPFlow> {
public:
    using ReadCompletion = std::function<void(std::optional<Bytes> data, std::optional<NetworkError> error)>;
    using WriteCompletion = std::function<void(std::optional<NetworkError> error)>;

    static constexpr size_t kMaxRead = 65536;

    // `openResult` is what open() reports: none for success.
    [[nodiscard]] static std::shared_ptr<NEAppProxyTCPFlow> make(UniqueFd client, NWEndpoint remoteEndpoint,
                                                                 NEFlowMetaData metaData,
                                                                 std::optional<NetworkError> openResult = std::nullopt);

    [[nodiscard]] const NWEndpoint& remoteEndpoint() const { return remoteEndpoint_; }

    void open(OpenCompletion completion) override;
    // Whatever the client has sent, at most 64 KiB; empty data at the end of its stream.
    // Reads issued together are served in order.
    void readData(ReadCompletion completion);
    void write(Bytes data, WriteCompletion completion);
    // Lets the socket's reactor run the completions itself (see
    // AsyncSocket::runCompletionsOnReactor): for a relay whose completions are short and never
    // block, so a chunk is handled on the thread that found it.
    void runCompletionsOnReactor();
    // Without an error: a half-close once queued writes have gone. With one: the connection
    // is reset. The socket is closed once both sides are closed.
    void closeReadWithError(std::optional<NetworkError> error);
    void closeWriteWithError(std::optional<NetworkError> error);

private:
    NEAppProxyTCPFlow(UniqueFd client, NWEndpoint remoteEndpoint, NEFlowMetaData metaData,
                      std::optional<NetworkError> openResult);
    void closeSide(bool read, const std::optional<NetworkError>& error);

    NWEndpoint remoteEndpoint_;
    std::optional<NetworkError> openResult_;
    std::shared_ptr<DispatchQueue> queue_;
    std::shared_ptr<AsyncSocket> socket_;
    std::mutex mutex_;
    bool opened_ = false;
    bool readClosed_ = false;
    bool writeClosed_ = false;
};

}  // namespace tervix::platform
