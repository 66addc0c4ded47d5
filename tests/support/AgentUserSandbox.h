#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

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

// The home folder of `uid` below `dir`, and making those of `uids`, each owned by its user.
[[nodiscard]] std::string userHome(const TempDir& dir, uid_t uid);
[[nodiscard]] bool makeUserHomes(const TempDir& dir, std::initializer_list<uid_t> uids);

// What a test of several users with root's programs in a network namespace lacks (root, setpriv,
// the namespace `netns`, which is made here); "" when nothing.
[[nodiscard]] std::string makeUsersNamespace(const std::string& netns);

// `argv` run as `uid`, with its group and no others, through setpriv.
[[nodiscard]] std::vector<std::string> asUser(uid_t uid, const std::vector<std::string>& argv);

}  // namespace tervix::testing
