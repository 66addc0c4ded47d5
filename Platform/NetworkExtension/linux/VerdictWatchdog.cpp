/*
 * Runs a forked child process that gives verdicts on kernel nfnetlink packet queues whenever their
 * server cannot. The child holds copies of the server's queue sockets and, once per tick, reads
 * the kernel's queue table. It accepts with `mark` every packet that has waited at least one
 * deadline, or every packet queued, once that queue's heartbeat has gone stale. Heartbeats pass
 * from parent to child as per-queue atomic timestamps in a shared anonymous page. A pipe ties the
 * child's life to the parent's: the child polls the read end and exits when `pipe_` closes.
 * `restartIfEnded` reaps a child that ended or stopped and forks another, and the destructor ends
 * the child and unmaps the page.
 */
#include "Platform/NetworkExtension/linux/VerdictWatchdog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <new>

namespace tervix::platform {
namespace {

constexpr const char* kQueueTable = "/proc/net/netfilter/nfnetlink_queue";
// The child finds the pipe's read end at descriptor 3.
constexpr int kPipeFd = 3;
// The socket of queue `firstQueue + i` sits at descriptor 4 + i in the child.
constexpr int kFirstQueueFd = 4;
// At 100 ms per tick, 16 samples hold 1.6 s of history, while the 500 ms deadline spans 5 ticks. A
// sample one deadline old is therefore still in the ring.
constexpr size_t kSamples = 16;  // more ticks than the deadline spans

// Both processes read CLOCK_MONOTONIC, so a heartbeat stored by the server compares directly with
// the child's readings. For example, 2 s and 5 ns give 2000000005.
std::int64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// "Accept with `mark` every packet queued up to `lastId`", one netlink message.
void acceptUpTo(int fd, std::uint16_t queueNumber, std::uint32_t lastId, std::uint32_t mark) {
    // Every part is a multiple of 4 bytes (16, 4, 4, 8, 4, 4), so the parts are laid end to end
    // without netlink alignment padding.
    unsigned char message[NLMSG_HDRLEN + sizeof(nfgenmsg) + NLA_HDRLEN + sizeof(nfqnl_msg_verdict_hdr) + NLA_HDRLEN +
                          sizeof(std::uint32_t)] = {};
    nlmsghdr header{};
    header.nlmsg_len = sizeof message;
    // The subsystem goes in the high byte and the message in the low one. A batch verdict applies
    // to every queued packet whose id is at most the one given.
    header.nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT_BATCH;
    header.nlmsg_flags = NLM_F_REQUEST;
    nfgenmsg general{};
    general.nfgen_family = AF_UNSPEC;
    general.version = NFNETLINK_V0;
    // `res_id` carries the queue number, in network order like every field the kernel reads here.
    general.res_id = htons(queueNumber);
    const nlattr verdictAttribute{static_cast<std::uint16_t>(NLA_HDRLEN + sizeof(nfqnl_msg_verdict_hdr)),
                                  NFQA_VERDICT_HDR};
    const nfqnl_msg_verdict_hdr verdict{htonl(NF_ACCEPT), htonl(lastId)};
    const nlattr markAttribute{static_cast<std::uint16_t>(NLA_HDRLEN + sizeof(std::uint32_t)), NFQA_MARK};
    const std::uint32_t markValue = htonl(mark);
    unsigned char* at = message;
    // The parts are copied onto the stack buffer in wire order, so no allocation happens in the
    // child.
    for (const auto& [part, size] : {std::pair<const void*, size_t>{&header, sizeof header},
                                     {&general, sizeof general},
                                     {&verdictAttribute, sizeof verdictAttribute},
                                     {&verdict, sizeof verdict},
                                     {&markAttribute, sizeof markAttribute},
                                     {&markValue, sizeof markValue}}) {
        std::memcpy(at, part, size);
        at += size;
    }
    // A zeroed address has `nl_pid` 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // MSG_DONTWAIT keeps a full socket buffer from blocking the tick. The result is ignored:
    // packets still waiting are seen again, and accepted, on the next tick.
    [[maybe_unused]] auto sent =
        ::sendto(fd, message, sizeof message, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
}

// Reads into the caller's buffer, so the child never allocates. The file is reopened each call to
// get the kernel's current counts, and text beyond `size` bytes is not read.
std::optional<VerdictWatchdog::QueueState> readQueueTable(char* buffer, size_t size, std::uint16_t queueNumber) {
    const int fd = ::open(kQueueTable, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    size_t filled = 0;
    while (filled < size) {
        const ssize_t n = ::read(fd, buffer + filled, size - filled);
        // Zero is end of file and a negative result is an error; either way, what was read so far
        // is parsed.
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    return VerdictWatchdog::parseQueueTable(std::string_view(buffer, filled), queueNumber);
}

// The watchdog's life: only system calls from here on.
[[noreturn]] void watch(size_t queues, std::uint16_t firstQueue, std::uint32_t mark,
                        const std::array<std::atomic<std::int64_t>, VerdictWatchdog::kMaxQueues>* beats) {
    // One tick's reading of a queue: when it was taken and the last id given out by then.
    struct Sample {
        std::int64_t at = 0;
        std::uint32_t lastId = 0;
        bool valid = false;
    };
    // One ring per queue, all indexed by the shared `next`. Slots never written stay invalid and
    // are skipped.
    Sample samples[VerdictWatchdog::kMaxQueues][kSamples];
    size_t next = 0;
    char buffer[4096];
    // 500 ms becomes 500000000 ns, the unit of `monotonicNanoseconds`.
    const std::int64_t deadline = std::chrono::nanoseconds(VerdictWatchdog::kDeadline).count();
    while (true) {
        pollfd server{kPipeFd, POLLIN, 0};
        // Waits on the pipe for one tick. A time-out returns 0, and so does a normal tick.
        const int ready = ::poll(&server, 1, static_cast<int>(VerdictWatchdog::kTick.count()));
        // A poll error returns a negative value and falls through to an ordinary tick.
        if (ready > 0) ::_exit(0);  // the server's end closed: it is gone
        const std::int64_t now = monotonicNanoseconds();
        for (size_t q = 0; q < queues; ++q) {
            const auto queueNumber = static_cast<std::uint16_t>(firstQueue + q);
            const auto state = readQueueTable(buffer, sizeof buffer, queueNumber);
            // The queue is not in the table or the table could not be read. The slot at `next`
            // then keeps whatever it held before.
            if (!state) continue;
            samples[q][next] = {now, state->lastId, true};
            // The sample is still recorded, so it can serve as the one-deadline-old reference
            // later.
            if (state->waiting == 0) continue;
            std::optional<std::uint32_t> acceptUpToId;
            // A stale heartbeat means the server is not deciding, so everything queued up to now
            // is accepted.
            if (now - (*beats)[q].load(std::memory_order_relaxed) > deadline) {
                acceptUpToId = state->lastId;
            } else {
                // The latest id already given out one deadline ago: those packets have waited it out.
                std::int64_t newest = 0;
                // Chooses the newest sample that is at least one deadline old. For example, with
                // samples every 100 ms and now at 600 ms, the samples at 0 and 100 ms qualify, and
                // the one at 100 ms wins. Packets queued after it have waited less than 500 ms and
                // are left alone. Right after start, no sample qualifies and nothing is accepted.
                for (const auto& sample : samples[q]) {
                    if (sample.valid && now - sample.at >= deadline && sample.at > newest) {
                        newest = sample.at;
                        acceptUpToId = sample.lastId;
                    }
                }
            }
            // Queue q's socket was placed at descriptor 4 + q by `spawn`.
            if (acceptUpToId) acceptUpTo(kFirstQueueFd + static_cast<int>(q), queueNumber, *acceptUpToId, mark);
        }
        // Advances once per tick after all queues, so every queue's ring slot lines up with the
        // same tick.
        next = (next + 1) % kSamples;
    }
}

}  // namespace

// Parses decimal fields by hand, without allocation, since the child calls it. Each line yields up
// to 8 leading numbers. A line with fewer, or with a non-digit before the eighth, is skipped. For
// "3 1234 2 2 65535 0 0 17 1", queue 3 gives waiting 2 and last id 17.
std::optional<VerdictWatchdog::QueueState> VerdictWatchdog::parseQueueTable(std::string_view text,
                                                                            std::uint16_t queueNumber) {
    // One line per queue: number, peer, waiting, copy mode, copy range, dropped, user dropped,
    // last id, 1.
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A final line without a newline is still parsed, and the loop then ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::uint64_t fields[8] = {};
        size_t count = 0;
        while (count < 8) {
            while (!line.empty() && line.front() == ' ')
                line.remove_prefix(1);
            // Any non-digit, including end of line, stops the field count.
            if (line.empty() || line.front() < '0' || line.front() > '9') break;
            std::uint64_t value = 0;
            while (!line.empty() && line.front() >= '0' && line.front() <= '9') {
                value = value * 10 + static_cast<std::uint64_t>(line.front() - '0');
                line.remove_prefix(1);
            }
            fields[count++] = value;
        }
        // Field 0 is the queue number, field 2 the waiting count and field 7 the last id.
        if (count == 8 && fields[0] == queueNumber) {
            return QueueState{static_cast<std::uint32_t>(fields[2]), static_cast<std::uint32_t>(fields[7])};
        }
    }
    return std::nullopt;
}

// Accepts 1 to kMaxQueues sockets. A MAP_SHARED anonymous page stays shared across fork, so the
// child sees every heartbeat the parent stores.
std::unique_ptr<VerdictWatchdog> VerdictWatchdog::start(std::span<const int> queueSockets, std::uint16_t firstQueue,
                                                        std::uint32_t mark) {
    if (queueSockets.empty() || queueSockets.size() > kMaxQueues) return nullptr;
    void* page = ::mmap(nullptr, sizeof(Beats), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    // Placement new constructs the atomics inside the mapped page.
    auto* beats = new (page) Beats();
    // Every beat starts at now, so the child does not treat a queue as stale before the server's
    // first heartbeat.
    for (auto& beat : *beats)
        beat.store(monotonicNanoseconds());
    std::unique_ptr<VerdictWatchdog> watchdog(new VerdictWatchdog(queueSockets, firstQueue, mark, beats));
    // On failure the destructor still runs: with no pipe and `pid_` 0, it only unmaps the page.
    if (!watchdog->spawn()) return nullptr;
    return watchdog;
}

VerdictWatchdog::VerdictWatchdog(std::span<const int> queueSockets, std::uint16_t firstQueue, std::uint32_t mark,
                                 Beats* beats)
    : queueSockets_(queueSockets.begin(), queueSockets.end()), firstQueue_(firstQueue), mark_(mark), beats_(beats) {}

// `copies` and the socket pointer are set up before the fork so the child needs no allocation.
bool VerdictWatchdog::spawn() {
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of any program the parent later executes.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    // Copies above every number the child gives out, so none is overwritten before it is placed.
    int copies[kMaxQueues + 1] = {};
    const size_t queues = queueSockets_.size();
    const int* sockets = queueSockets_.data();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // F_DUPFD 64 puts the copies at 64 or higher. The `dup2` calls onto 3, 4, ... then cannot
        // close an original still waiting to be placed. For example, a socket at fd 3 would
        // otherwise be replaced by the pipe before its turn.
        copies[0] = ::fcntl(pipeFds[0], F_DUPFD, 64);
        for (size_t i = 0; i < queues; ++i)
            copies[i + 1] = ::fcntl(sockets[i], F_DUPFD, 64);
        ::dup2(copies[0], kPipeFd);
        for (size_t i = 0; i < queues; ++i)
            ::dup2(copies[i + 1], kFirstQueueFd + static_cast<int>(i));
        // Nothing else stays open, not even the standard streams, so no reader of ours waits on
        // this process.
        ::syscall(SYS_close_range, static_cast<unsigned>(kFirstQueueFd + queues), ~0u, 0u);
        ::syscall(SYS_close_range, 0u, 2u, 0u);
        watch(queues, firstQueue_, mark_, beats_);
    }
    ::close(pipeFds[0]);
    if (pid < 0) {
        ::close(pipeFds[1]);
        return false;
    }
    // Holding the write end keeps the child alive; closing it ends the child.
    pid_ = pid;
    pipe_ = UniqueFd(pipeFds[1]);
    return true;
}

// Returns nothing when the child is still running, or when a failed start fails again.
std::optional<VerdictWatchdog::Restart> VerdictWatchdog::restartIfEnded() {
    Restart restart;
    if (pid_ > 0) {
        int status = 0;
        // WNOHANG returns 0 while the child runs, and WUNTRACED also reports a stop.
        if (::waitpid(pid_, &status, WNOHANG | WUNTRACED) != pid_) return std::nullopt;
        restart.status = status;
        if (WIFSTOPPED(status)) {
            // A stopped watchdog keeps no deadline and would be seen stopped only once: it is
            // ended here and replaced.
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // Clearing `pid_` and closing the write end readies the object for the fresh `spawn`
        // below.
        pid_ = 0;
        pipe_.reset();
    } else if (startFailed_) {
        // Tried again at each call; only a start that succeeds is told again.
        if (!spawn()) return std::nullopt;
        startFailed_ = false;
        restart.started = true;
        return restart;
    }
    restart.started = spawn();
    // A failed fork is remembered so the next call retries through the branch above.
    startFailed_ = !restart.started;
    return restart;
}

VerdictWatchdog::~VerdictWatchdog() {
    // Closing the write end first lets a running child see the pipe close and exit by itself.
    pipe_.reset();
    // A closed pipe ends a running watchdog, but not a stopped one.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::munmap(beats_, sizeof(Beats));
}

// A relaxed store is enough: the child reads only this one value, and no other data depends on it.
void VerdictWatchdog::heartbeat(size_t index) {
    (*beats_)[index].store(monotonicNanoseconds(), std::memory_order_relaxed);
}

}  // namespace tervix::platform
