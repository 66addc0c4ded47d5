#pragma once

#include <string_view>

namespace tervix::app {

// A "tervix: …" line of the window launch: to the system log and to standard error.
void launchLog(std::string_view text);

}  // namespace tervix::app
