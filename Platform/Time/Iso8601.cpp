/*
 * Formats time points as UTC ISO 8601 text. split turns a point into calendar fields through
 * gmtime_r, plus a millisecond remainder, and each formatter prints those fields. date keeps the
 * first ten characters of withSeconds.
 */
#include "Platform/Time/Iso8601.h"

#include <cstdio>
#include <ctime>

namespace tervix::platform::iso8601 {
namespace {

struct Parts {
    std::tm tm{};
    long long millis = 0;
};

Parts split(TimePoint when) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
    // For -1 ms, seconds is 0 and millis is -1, which the step below turns into -1 s and 999 ms,
    // printed as 1969-12-31T23:59:59.999Z.
    long long seconds = sinceEpoch / 1000;
    long long millis = sinceEpoch % 1000;
    if (millis < 0) {  // truncate towards the earlier instant before 1970 too
        millis += 1000;
        seconds -= 1;
    }
    Parts parts;
    const std::time_t t = static_cast<std::time_t>(seconds);
    // gmtime_r fills the caller's own struct in UTC, so the result does not depend on the local
    // time zone.
    gmtime_r(&t, &parts.tm);
    parts.millis = millis;
    return parts;
}

}  // namespace

std::string withMilliseconds(TimePoint when) {
    const Parts p = split(when);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                  p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.millis);
    return buffer;
}

std::string withSeconds(TimePoint when) {
    const Parts p = split(when);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                  p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
    return buffer;
}

std::string date(TimePoint when) {
    return withSeconds(when).substr(0, 10);
}

}  // namespace tervix::platform::iso8601
