#pragma once

#include <optional>
#include <string>

#include "Platform/Time/Clock.h"

namespace tervix::app {

// The age of `date` at `now` as the "Last sync" figures show it: "never", "just now", then
// whole minutes, hours or days followed by "m ago", "h ago" or "d ago".
[[nodiscard]] std::string relativeTime(const std::optional<platform::TimePoint>& date, platform::TimePoint now);

// "HH:mm:ss" of `when` in the local time zone.
[[nodiscard]] std::string localClockText(platform::TimePoint when);

}  // namespace tervix::app
