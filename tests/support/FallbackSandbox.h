#pragma once

#include <sys/types.h>

#include <string>

namespace tervix::testing {

// Makes a fresh folder "tervix-test-<pid>-XXXXXX" below the temporary folder (TMPDIR, else
// /tmp), the pid that of the test program `program`: every temporary folder of a test carries
// its program's pid, so that the program's watcher removes whatever of them is left once the
// program has ended, and never another program's. The folder; "" when none could be made.
[[nodiscard]] std::string makeTestFolder(pid_t program);

// Removes every folder makeTestFolder made for `program` that is still there. The lines that
// say each as left by that program, except `quietly` (the program's own sandbox root, which
// the watcher is meant to remove).
[[nodiscard]] std::string removeTestFolders(pid_t program, const std::string& quietly);

// Sets TERVIX_SANDBOX_ROOT, unless it is set already, to a fresh folder below the temporary
// folder, so that nothing a test program or the processes it starts do ever falls back on the
// host's own system paths: a test without a sandbox of its own, a thread or a child that
// outlives its test's sandbox. The folder it made; "" when it made none. Only the C library,
// like the containment that removes the folder once the program has ended.
[[nodiscard]] std::string makeFallbackSandboxRoot();

}  // namespace tervix::testing
