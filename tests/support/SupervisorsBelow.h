#pragma once

#include <string>

namespace tervix::testing {

// Ends every service supervisor that serves a folder below `folder` (root's in the sandbox's
// /run, a user's in its home), with the programs it runs, and waits until each has ended, so
// that a test's supervisor ends with the test's sandbox rather than writing into it once it has
// gone. How the uninstaller stops one: remove its socket and wait for its folder's lock. A
// supervisor still running at the deadline is a failure of the test.
void stopSupervisorsBelow(const std::string& folder);

}  // namespace tervix::testing
