/*
 * Turns the age of an optional date into a short English phrase such as "3m ago" or "never",
 * counting whole units and rounding down.
 */
#include "App/Inspection/RelativeTime.h"

#include <chrono>

namespace tervix::app {

std::string relativeTime(const std::optional<platform::TimePoint>& date, platform::TimePoint now) {
    if (!date) return "never";
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *date).count();
    if (elapsed < 60) return "just now";  // a date in the future too
    // Integer division rounds down, so 119 seconds gives "1m ago" and 7199 seconds gives "1h ago".
    if (elapsed < 3600) return std::to_string(elapsed / 60) + "m ago";
    if (elapsed < 86400) return std::to_string(elapsed / 3600) + "h ago";
    return std::to_string(elapsed / 86400) + "d ago";
}

}  // namespace tervix::app
