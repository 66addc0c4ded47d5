#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

#include "Platform/Time/Clock.h"

namespace tervix::platform::sysext {

// How many lines a root service logs a minute for what one uid sends it, so no user can fill
// root's log with its requests: past the limit a line is left out, and the next one logged for
// that uid says how many were.
class UidLogLimit {
public:
    UidLogLimit(Clock& clock, std::size_t perMinute) : clock_(clock), perMinute_(perMinute) {}

    // Whether a line for `uid` (nothing: a peer of unknown uid) may be logged now; when it may,
    // the count of that uid's lines left out since its last logged one.
    [[nodiscard]] std::optional<std::size_t> admit(std::optional<uid_t> uid);

private:
    static constexpr std::size_t kMaxEntries = 4096;
    struct Entry {
        std::optional<TimePoint> minuteStart;
        std::size_t logged = 0;    // in the minute from minuteStart
        std::size_t unlogged = 0;  // since the last line logged
    };
    Clock& clock_;
    const std::size_t perMinute_;
    std::mutex mutex_;  // guards entries_: requests are logged from several threads
    std::map<std::optional<uid_t>, Entry> entries_;
};

}  // namespace tervix::platform::sysext
