#pragma once

#include <string>

#include "Platform/Time/Clock.h"

namespace tervix::platform::iso8601 {

// "2026-12-14T09:05:03.042Z": UTC, exactly three fraction digits (truncated), 24 characters.
std::string withMilliseconds(TimePoint when);
// "2026-12-14T09:05:03Z": UTC, no fraction.
std::string withSeconds(TimePoint when);
// "2026-12-14": the UTC date.
std::string date(TimePoint when);

}  // namespace tervix::platform::iso8601
