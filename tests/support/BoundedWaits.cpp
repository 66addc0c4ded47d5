/*
 * Deadline-bounded reads, accepts and child waits for tests. Each one computes an end time, waits
 * for readability with poll against it, and reports a missed deadline as a non-fatal gtest failure
 * at the caller's line. Each returns whatever it has got by then.
 */
#include "tests/support/BoundedWaits.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tervix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `end`, for poll: never negative.
int leftUntil(Clock::time_point end) {
    // duration_cast truncates, so 0.9 ms left becomes 0 and poll returns at once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `fd` to be readable until `end`; false when the deadline came first.
bool readableBy(int fd, Clock::time_point end) {
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, leftUntil(end));
        if (n > 0) return true;
        // An interrupted poll retries with the time still left; any other error, or a timeout,
        // gives false.
        if (n == 0 || errno != EINTR) return false;
    }
}

// Appends what one read gets to `into`: false at the end of the stream or on an error.
bool readOnce(int fd, std::string& into, size_t most) {
    char buffer[65536];
    ssize_t n = 0;
    do {
        // A read never takes more than 65536 bytes or `most`, and is retried when interrupted.
        n = ::read(fd, buffer, std::min(sizeof buffer, most));
    } while (n < 0 && errno == EINTR);
    // 0 means the end of the stream, and a negative value is an error; both stop the caller's
    // loop.
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
}

}  // namespace

void reportMissing(std::string_view what, std::chrono::milliseconds limit, const Where& where) {
    // ADD_FAILURE_AT is non-fatal, so the test goes on with what was received.
    ADD_FAILURE_AT(where.file, where.line) << what << " did not come within " << limit.count() << " ms";
}

void boundBlockingIo(int fd, std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    // The limit is split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
    const timeval bound{static_cast<time_t>(seconds.count()),
                        static_cast<suseconds_t>((limit - seconds).count() * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

std::string receiveExactly(int fd, size_t size, std::chrono::milliseconds limit, Where where) {
    const auto end = Clock::now() + limit;
    std::string got;
    while (got.size() < size) {
        if (!readableBy(fd, end)) {
            // The report reads, for example, "100 bytes (got 40) did not come within 10000 ms".
            reportMissing(std::to_string(size) + " bytes (got " + std::to_string(got.size()) + ")", limit, where);
            break;
        }
        // Ending early on end of stream or error is not reported as a failure.
        if (!readOnce(fd, got, size - got.size())) break;
    }
    return got;
}

std::string receiveToEnd(int fd, std::chrono::milliseconds limit, Where where) {
    const auto end = Clock::now() + limit;
    std::string got;
    for (;;) {
        if (!readableBy(fd, end)) {
            reportMissing("the end of the stream (after " + std::to_string(got.size()) + " bytes)", limit, where);
            break;
        }
        // Each read is still capped by readOnce's buffer.
        if (!readOnce(fd, got, SIZE_MAX)) break;
    }
    return got;
}

std::string receiveSome(int fd, size_t size, std::chrono::milliseconds limit, Where where) {
    std::string got;
    if (!readableBy(fd, Clock::now() + limit)) {
        reportMissing("a read", limit, where);
        return got;
    }
    (void)readOnce(fd, got, size);
    return got;
}

platform::UniqueFd acceptWithin(int listener, std::chrono::milliseconds limit, Where where) {
    if (!readableBy(listener, Clock::now() + limit)) {
        reportMissing("a connection", limit, where);
        return {};
    }
    return platform::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

std::optional<int> waitForChild(pid_t child, std::chrono::milliseconds limit) {
    // Its pidfd turns readable once it has ended, so the wait needs no polling.
    const platform::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (!ended || !readableBy(ended.get(), Clock::now() + limit)) return std::nullopt;
    int status = 0;
    pid_t done = 0;
    do {
        // This waitpid blocks, but the pidfd already showed the child has ended, so it returns at
        // once.
        done = ::waitpid(child, &status, 0);
    } while (done < 0 && errno == EINTR);
    return done == child ? std::optional<int>(status) : std::nullopt;
}

std::optional<int> reapWithin(pid_t child, std::chrono::milliseconds limit, Where where) {
    if (const auto status = waitForChild(child, limit)) return status;
    // Not a child of this process, or one already reaped: nothing to wait for or kill.
    if (::kill(child, 0) != 0) return std::nullopt;
    reportMissing("the end of child " + std::to_string(child), limit, where);
    ::kill(child, SIGKILL);
    // The child is reaped after SIGKILL so that it leaves no zombie; an interrupted wait is
    // retried.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

}  // namespace tervix::testing
