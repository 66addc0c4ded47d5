/*
 * Parses the fixed-width start date that `log show --start` accepts and turns it into a point in
 * time. It checks the layout first, then the digits, then the calendar ranges, and finally a year
 * window judged in UTC, so only a date the tool would accept gives a value. The helpers read
 * fixed-width digit runs and convert a broken-down UTC time without using the local time zone.
 */
#include "Platform/Log/ShowStart.h"

#include <ctime>

namespace tervix::platform::showstart {
namespace {

// Reads exactly `count` decimal digits starting at `at` into `out`. It does not check bounds, so
// the caller must have checked the length already.
bool digitsAt(std::string_view s, size_t at, size_t count, int& out) {
    out = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Seconds since the epoch of a date and time in UTC.
std::time_t utcSeconds(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm treats the fields as UTC, unlike mktime, so the host's time zone never shifts the
    // result.
    return ::timegm(&tm);
}

}  // namespace

std::optional<TimePoint> parse(std::string_view s) {
    // The length of 24 and the separator positions fix the layout, so every later index is in
    // range.
    if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':' ||
        (s[19] != '+' && s[19] != '-')) {
        return std::nullopt;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, zoneHours = 0, zoneMinutes = 0;
    if (!digitsAt(s, 0, 4, year) || !digitsAt(s, 5, 2, month) || !digitsAt(s, 8, 2, day) || !digitsAt(s, 11, 2, hour) ||
        !digitsAt(s, 14, 2, minute) || !digitsAt(s, 17, 2, second) || !digitsAt(s, 20, 2, zoneHours) ||
        !digitsAt(s, 22, 2, zoneMinutes)) {
        return std::nullopt;
    }
    // February is listed with 29 days so the table passes every leap day. The leap check below
    // then refuses the 29th in other years, such as a year divisible by 100 but not by 400.
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59 || zoneHours > 23 || zoneMinutes > 59) {
        return std::nullopt;
    }
    // Subtracting the signed offset turns the local time into UTC: with "-0500" the offset is
    // -18000, so 18000 seconds are added.
    const long offset = (zoneHours * 3600L + zoneMinutes * 60L) * (s[19] == '-' ? -1 : 1);
    const std::time_t when = utcSeconds(year, month, day, hour, minute, second) - offset;
    // Judged in UTC: a date inside the years whose offset takes it outside is refused too.
    static const std::time_t earliest = utcSeconds(1678, 1, 1, 0, 0, 0);
    static const std::time_t latest = utcSeconds(2261, 12, 31, 23, 59, 59);
    if (when < earliest || when > latest) return std::nullopt;
    return std::chrono::system_clock::from_time_t(when);
}

}  // namespace tervix::platform::showstart
