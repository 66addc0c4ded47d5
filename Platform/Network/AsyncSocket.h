#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Network/IoReactor.h"
#include "Platform/Network/NetworkError.h"

namespace tervix::platform {

using Bytes = std::vector<std::uint8_t>;

// A non-blocking stream socket with queued reads and writes. Each operation is tried at once
// on the caller's thread and otherwise finished by the reactor when the socket is ready;
// completions always run on the socket's completion queue, in the order the operations
// finished. A completion that is ready at once, for a caller already on the completion
// queue, runs right there (a few levels deep at most), which spares a relay two thread hops
// per chunk. The descriptor is closed by close(), reset(), closeAfterWrites() or when the
// last holder lets go.
class AsyncSocket final : public IoWaiter, public std::enable_shared_from_this<AsyncSocket> {
public:
    // Empty bytes without an error: the peer ended its stream.
    using ReadDone = std::function<void(Bytes bytes, std::optional<NetworkError> error)>;
    using WriteDone = std::function<void(std::optional<NetworkError> error)>;
    using ConnectDone = std::function<void(std::optional<NetworkError> error)>;

    // Takes a connected socket.
    [[nodiscard]] static std::shared_ptr<AsyncSocket> adopt(UniqueFd fd, std::shared_ptr<DispatchQueue> completions);
    // Starts connecting `fd` (a fresh stream socket) to `address`; reads and writes wait for it.
    [[nodiscard]] static std::shared_ptr<AsyncSocket> connect(UniqueFd fd, const sockaddr_storage& address,
                                                              socklen_t length,
                                                              std::shared_ptr<DispatchQueue> completions,
                                                              ConnectDone done);
    ~AsyncSocket() override;
    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;

    void setCompletionQueue(std::shared_ptr<DispatchQueue> completions);

    // Whatever has arrived, at most `maxBytes`.
    void read(size_t maxBytes, ReadDone done);
    void write(Bytes bytes, WriteDone done);
    // Half-close after the writes queued so far.
    void shutdownWriteAfterQueued();
    // Later and pending reads see end of stream; the peer is not told.
    void shutdownRead();
    // Closes the descriptor once the writes queued so far have gone.
    void closeAfterWrites();
    // Closes at once; pending operations fail with ECANCELED.
    void close();
    // Abortive close: the peer sees a reset.
    void reset();

    [[nodiscard]] bool isOpen() const;

    void onReady(std::uint32_t events) override;

private:
    enum class WriteKind { Data, ShutdownWrite, Close };
    struct PendingRead {
        size_t maxBytes;
        ReadDone done;
    };
    struct PendingWrite {
        WriteKind kind;
        Bytes bytes;
        size_t offset = 0;
        WriteDone done;
    };

    AsyncSocket(UniqueFd fd, std::shared_ptr<DispatchQueue> completions);
    void registerWithReactor();

    // All below run with mutex_ held.
    void progress();
    void progressConnect();
    void progressReads();
    void progressWrites();
    void failAll(const NetworkError& error);
    void closeLocked();
    void rearm();
    void post(std::function<void()> work);
    // Runs or queues the completions gathered under the lock; call without the lock.
    void deliver();

    mutable std::mutex mutex_;
    UniqueFd fd_;
    std::uint64_t reactorId_ = 0;
    std::shared_ptr<DispatchQueue> completions_;
    ConnectDone connectDone_;
    bool connecting_ = false;
    bool readEnded_ = false;
    std::optional<NetworkError> readError_;
    std::optional<NetworkError> writeError_;
    bool writeShut_ = false;
    std::deque<PendingRead> reads_;
    std::deque<PendingWrite> writes_;
    // Queued writes keep the socket alive, so bytes handed over are sent even when every
    // holder has let go.
    std::shared_ptr<AsyncSocket> keepAlive_;
    std::vector<std::function<void()>> ready_;
    std::atomic<int> queued_{0};  // completions handed to the queue and not yet run
};

}  // namespace tervix::platform
