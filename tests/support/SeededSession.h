#pragma once

#include <string>

#include "Hook/Sessions/SessionState.h"

namespace tervix::testing {

// Saves the state a session start would have left: a run opened now in `cwd`, at position 0.
SessionState seedSession(const std::string& sessionID, const std::string& runID, const std::string& cwd = "/repo");

}  // namespace tervix::testing
