#pragma once

#include <optional>
#include <string_view>

#include "Platform/Time/Clock.h"

// The date `log show --start` reads. The tool and a caller that stores a date to hand it later
// judge it by this one rule, so a stored date the tool would refuse is known as such before it
// is handed over.
namespace tervix::platform::showstart {

// What the tool says, before the argument, when it refuses one.
inline constexpr std::string_view kRefused = "cannot read start date";

// "yyyy-MM-dd HH:mm:ss" and a "+hhmm" or "-hhmm" offset naming a real date and time that lies,
// offset applied, in the years 1678 to 2261: the store's time points hold about 1677 to 2262,
// and a read looks back a little from its start. Nothing for any other text.
[[nodiscard]] std::optional<TimePoint> parse(std::string_view text);

}  // namespace tervix::platform::showstart
