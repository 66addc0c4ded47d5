#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/TempDir.h"

namespace tervix::testing {

// Opens `sandbox` (and `dir`, which holds the users' homes) to other users as the real host
// is: both reachable, the temporary folders open to all with the sticky bit, and `agent` named
// as the agent user in the root-owned setting, with its folder in the log store. Needs root.
void openToAgentUser(const Sandbox& sandbox, const TempDir& dir, uid_t agent);

// The managed preferences of the setup application as an XML property list holding
// `dictionaryBody`, owned by `owner` (in a sandbox the reading user owns them); false when the
// owner could not be set.
[[nodiscard]] bool writeManagedPreferences(const Sandbox& sandbox, const std::string& dictionaryBody, uid_t owner);

}  // namespace tervix::testing
