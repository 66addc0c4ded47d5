/*
 * Formats times for the tabs: an age measured against a given now, and a local wall-clock time.
 */
#include "App/Tabs/Kit/RelativeTime.h"

#include <chrono>
#include <ctime>

namespace tervix::app {

std::string relativeTime(const std::optional<platform::TimePoint>& date, platform::TimePoint now) {
    if (!date) return "never";
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *date).count();
    if (elapsed < 60) return "just now";  // a date in the future too
    // Each unit truncates: 7199 s reads "1h ago" and 86399 s reads "23h ago".
    if (elapsed < 3600) return std::to_string(elapsed / 60) + "m ago";
    if (elapsed < 86400) return std::to_string(elapsed / 3600) + "h ago";
    return std::to_string(elapsed / 86400) + "d ago";
}

std::string localClockText(platform::TimePoint when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    // localtime_r fills a tm owned by the caller, so no static buffer is shared between threads.
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // Eight characters and the terminator fit in sixteen bytes.
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);
    return buffer;
}

}  // namespace tervix::app
