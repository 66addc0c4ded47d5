#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace tervix::testing {

// Makes a fresh folder "tervix-test-<pid>-XXXXXX" below the temporary folder (TMPDIR, else
// /tmp), the pid that of the test program `program`, and tells its name to the program's
// watcher (tellTestFoldersTo), which removes whatever of them is left once the program has
// ended, and no other folder. The folder; "" when none could be made.
[[nodiscard]] std::string makeTestFolder(pid_t program);

// Has makeTestFolder tell each folder it makes, in this process and the processes it forks, on
// `socket`, a datagram a name; -1 for nobody.
void tellTestFoldersTo(int socket);

// Removes each of the folders `made`, told by makeTestFolder for `program`, that is still there
// and still this uid's own (a folder another user made under the same name once the program had
// removed its own is theirs). The lines that say each as left by that program, except `quietly`
// (the program's own sandbox root, which the watcher is meant to remove).
[[nodiscard]] std::string removeTestFolders(pid_t program, const std::set<std::string>& made,
                                            const std::string& quietly);

// Sets TERVIX_SANDBOX_ROOT, unless it is set already, to a fresh folder below the temporary
// folder, so that nothing a test program or the processes it starts do ever falls back on the
// host's own system paths: a test without a sandbox of its own, a thread or a child that
// outlives its test's sandbox. The folder it made; "" when it made none. Only the C library,
// like the containment that removes the folder once the program has ended.
[[nodiscard]] std::string makeFallbackSandboxRoot();

}  // namespace tervix::testing
