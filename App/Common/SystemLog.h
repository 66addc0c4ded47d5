#pragma once

#include <string_view>

// The headless role's progress lines ("tervix: …"): one entry in the unified log and the same
// plain line on standard error, where whoever started the program reads it.
namespace tervix::app {

void systemLog(std::string_view line);

}  // namespace tervix::app
