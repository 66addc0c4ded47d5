#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"

namespace tervix::platform {

// Keeps the verdict deadline of kernel packet queues from outside the process that serves them:
// a stopped (SIGSTOP) or stuck process cannot keep a deadline of its own, since every thread it
// has stops with it. A forked process shares the queue's netlink socket, which is what lets it
// give verdicts on the queue, and reads the kernel's count of queued packets and its last
// packet id every tick. What was queued before the deadline and is still waiting is accepted
// with `mark` (the allow mark: the flow then passes for good). While the server's heartbeat is
// older than the deadline, everything queued is accepted at once.
//
// The forked process makes only system calls (no allocation), as is safe in the child of a
// threaded process, and ends as soon as the server's end of its pipe closes, so the queue's
// socket is never held after the server is gone. The server looks after it: one that ended is
// reaped and started again.
class VerdictWatchdog {
public:
    static constexpr std::chrono::milliseconds kDeadline{500};
    static constexpr std::chrono::milliseconds kTick{100};
    static constexpr size_t kMaxQueues = 8;

    // Queue `firstQueue + i` is bound through `queueSockets[i]`. None when the process could
    // not be started.
    [[nodiscard]] static std::unique_ptr<VerdictWatchdog> start(std::span<const int> queueSockets,
                                                                std::uint16_t firstQueue, std::uint32_t mark);
    ~VerdictWatchdog();
    VerdictWatchdog(const VerdictWatchdog&) = delete;
    VerdictWatchdog& operator=(const VerdictWatchdog&) = delete;

    // The server of queue `firstQueue + index` is alive and deciding; called at least once per tick.
    void heartbeat(size_t index);

    // The watchdog's process; 0 while none runs.
    [[nodiscard]] pid_t pid() const { return pid_; }
    // When its process has ended or was stopped (it is then ended), or an earlier start failed:
    // reaps it and starts another.
    struct Restart {
        // The wait status that told its end or its stop; none after a failed start.
        std::optional<int> status;
        bool started = false;
    };
    [[nodiscard]] std::optional<Restart> restartIfEnded();

    // The waiting packets from the kernel's queue table (its text): how many wait in queue
    // `queueNumber` and the id the last one queued got.
    struct QueueState {
        std::uint32_t waiting = 0;
        std::uint32_t lastId = 0;
    };
    [[nodiscard]] static std::optional<QueueState> parseQueueTable(std::string_view text, std::uint16_t queueNumber);

private:
    using Beats = std::array<std::atomic<std::int64_t>, kMaxQueues>;
    VerdictWatchdog(std::span<const int> queueSockets, std::uint16_t firstQueue, std::uint32_t mark, Beats* beats);
    // Forks the process; false when it could not be.
    bool spawn();

    const std::vector<int> queueSockets_;  // the server's, not owned
    const std::uint16_t firstQueue_;
    const std::uint32_t mark_;
    pid_t pid_ = 0;
    bool startFailed_ = false;
    UniqueFd pipe_;
    Beats* beats_;  // monotonic nanoseconds per queue, in a page shared with the watchdog
};

}  // namespace tervix::platform
