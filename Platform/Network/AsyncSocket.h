#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/OrderedDelivery.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Network/Bytes.h"
#include "Platform/Network/IoReactor.h"
#include "Platform/Network/NetworkError.h"

namespace tervix::platform {

// A non-blocking stream socket with queued reads and writes. Each operation is tried at once
// on the caller's thread and otherwise finished by the reactor when the socket is ready;
// completions always run on the socket's completion queue, reads in the order they finished
// and writes likewise. A completion that is ready at once, for a caller already on the
// completion queue, runs right there (a bounded number of levels deep), which spares a relay
// two thread hops per chunk. Reads and writes have locks of their own, so a relay copying
// both ways never waits for the other direction's system call. The descriptor is closed by
// close(), reset(), closeAfterWrites() or when the last holder lets go.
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
    // From now on the reactor's thread runs the completions of what it finds ready itself, when
    // their queue is idle (the global queue always is) and no other socket is ready in the same
    // turn, sparing the thread hop between a chunk's arrival and its handling. Only for owners
    // whose completions are short and never block: the one reactor thread serves every socket
    // of the process.
    void runCompletionsOnReactor();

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
    // One direction's lock and the completions it has gathered, handed to the queue in the
    // order they finished.
    struct Half {
        Half();
        mutable std::mutex mutex;
        OrderedDelivery ready;
    };

    AsyncSocket(UniqueFd fd, std::shared_ptr<DispatchQueue> completions);
    void registerWithReactor();

    // Run with readHalf_.mutex held.
    void progressReads();
    // Run with writeHalf_.mutex held; true when a queued close has been reached.
    bool progressWrites();
    // Run with both locks held (readHalf_ first).
    void progressConnect();
    void failAll(const NetworkError& error);
    void closeLocked();
    // Run with at least one of the two locks held, which keeps the descriptor open.
    void rearm();
    // Runs or queues the completions gathered in `half`, in order; call without its lock. From
    // the reactor they run on its thread in a turn of their queue when that queue is idle.
    void deliver(Half& half, bool fromReactor = false);
    // Queues a write-side item and makes progress on it.
    void enqueueWrite(PendingWrite write);

    // fd_, connecting_, connectDone_ and completions_ change only with both locks held.
    Half readHalf_;
    Half writeHalf_;
    UniqueFd fd_;
    std::uint64_t reactorId_ = 0;
    std::shared_ptr<DispatchQueue> completions_;
    std::atomic<bool> reactorRuns_{false};
    ConnectDone connectDone_;
    bool connecting_ = false;
    // Read side.
    bool readEnded_ = false;
    std::optional<NetworkError> readError_;
    std::deque<PendingRead> reads_;
    // Write side.
    std::optional<NetworkError> writeError_;
    bool writeShut_ = false;
    std::deque<PendingWrite> writes_;
    // Queued writes keep the socket alive, so bytes handed over are sent even when every
    // holder has let go.
    std::shared_ptr<AsyncSocket> keepAlive_;
    // What each side waits for, and what the reactor has been asked for since it last
    // reported; unchanged interest costs no system call.
    std::atomic<bool> wantRead_{false};
    std::atomic<bool> wantWrite_{false};
    std::mutex armMutex_;
    std::uint32_t armed_ = 0;
};

}  // namespace tervix::platform
