#pragma once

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

}  // namespace tervix::testing
