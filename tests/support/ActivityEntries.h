#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Json/Json.h"
#include "Shared/ActivityLog.h"
#include "tests/support/TempDir.h"

namespace tervix::testing {

// The entries of a component's activity log, one JSON object per line.
inline std::vector<platform::json::Value> activityEntries(ActivityLog::Component component) {
    std::vector<platform::json::Value> entries;
    std::istringstream lines(readFile(ActivityLog::path(component)));
    for (std::string line; std::getline(lines, line);) {
        if (auto entry = platform::json::parseObject(line)) entries.push_back(std::move(*entry));
    }
    return entries;
}

// When the last call a process logged ended: the greatest stamp ("2026-12-14T09:05:03.042Z", so
// text order is time order) among its entries, or all entries when `pid` is 0.
inline std::string lastCallEnded(ActivityLog::Component component, int pid = 0) {
    std::string last;
    for (const auto& entry : activityEntries(component)) {
        if (pid != 0 && platform::json::getInt(entry, "pid") != pid) continue;
        last = std::max(last, platform::json::getString(entry, "ts").value_or(""));
    }
    return last;
}

}  // namespace tervix::testing
