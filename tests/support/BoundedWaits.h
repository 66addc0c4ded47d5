#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/FileSystem/UniqueFd.h"

namespace tervix::testing {

// Reads and waits with a deadline: a peer, a child or a callback that never comes becomes a
// failure of the running test, reported at the caller's line with what it waited for, rather
// than a hang until CTest's time-out. Each hands back what it has got by then.
inline constexpr std::chrono::milliseconds kAnswerLimit{10000};

// The caller's file and line, taken as a default argument (std::source_location is not there
// for every compiler the tests are built with).
struct Where {
    Where(const char* file = __builtin_FILE(), int line = __builtin_LINE())  // NOLINT(google-explicit-constructor)
        : file(file), line(line) {}
    const char* file;
    int line;
};

// `size` bytes from a stream (fewer when it ends first, which is no failure here).
[[nodiscard]] std::string receiveExactly(int fd, size_t size, std::chrono::milliseconds limit = kAnswerLimit,
                                         Where where = {});
// Everything until the stream ends or is reset.
[[nodiscard]] std::string receiveToEnd(int fd, std::chrono::milliseconds limit = kAnswerLimit, Where where = {});
// What one read gets, at most `size` bytes; "" at the end of the stream.
[[nodiscard]] std::string receiveSome(int fd, size_t size, std::chrono::milliseconds limit = kAnswerLimit,
                                      Where where = {});
// The next connection on a listening socket; none when none came.
[[nodiscard]] platform::UniqueFd acceptWithin(int listener, std::chrono::milliseconds limit = kAnswerLimit,
                                              Where where = {});
// The wait status of a child of this process once it has ended within `limit`; none while it
// still runs, which is no failure here.
[[nodiscard]] std::optional<int> waitForChild(pid_t child, std::chrono::milliseconds limit);
// The same as a test's wait: a child that has not ended by the deadline is a failure, and is
// killed and reaped, so that it does not outlive the test.
std::optional<int> reapWithin(pid_t child, std::chrono::milliseconds limit = kAnswerLimit, Where where = {});

// Gives a socket that a blocking client (OpenSSL on a plain descriptor) reads and writes a
// deadline for each read and write: one that waits longer fails, and the client sees an error.
void boundBlockingIo(int fd, std::chrono::milliseconds limit = kAnswerLimit);

// Adds the failure "`what` did not come within `limit`" at `where`.
void reportMissing(std::string_view what, std::chrono::milliseconds limit, const Where& where);

// Whether a future (or shared future) is ready within `limit`.
template <typename Future>
bool settlesWithin(const Future& future, std::chrono::milliseconds limit = kAnswerLimit, Where where = {}) {
    if (future.wait_for(limit) == std::future_status::ready) return true;
    reportMissing("the awaited result", limit, where);
    return false;
}

// A future's value once it is ready; none when it is not within `limit`.
template <typename T>
[[nodiscard]] std::optional<T> valueWithin(std::future<T> future, std::chrono::milliseconds limit = kAnswerLimit,
                                           Where where = {}) {
    if (!settlesWithin(future, limit, where)) return std::nullopt;
    return future.get();
}

}  // namespace tervix::testing
