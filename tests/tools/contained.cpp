// Runs a command as every test program runs: in a cgroup of its own that is killed as a whole
// once the command has ended, however it ended. CTest runs the whole-program scripts through
// it, so the peers a script starts in the background end with the script even when a time-out
// kills it; a script that sets no sandbox root of its own falls back on one that ends with it.
// The command's TMPDIR is a folder of its own, which the watcher removes then too: a script's
// `mktemp` work folders go with it, however it ended.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/FallbackSandbox.h"
#include "tests/support/ProcessContainment.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: contained command [argument ...]\n", stderr);
        return 2;
    }
    const std::string temporary = tervix::testing::makeTestFolder(::getpid());
    if (!temporary.empty()) {
        // Other uids a script runs programs as pass through it, as through the host's /tmp.
        (void)::chmod(temporary.c_str(), 0755);
        ::setenv("TMPDIR", temporary.c_str(), 1);
    }
    // The sandbox root, when this makes one, lies in that folder and goes with it.
    const std::string sandbox = tervix::testing::makeFallbackSandboxRoot();
    (void)tervix::testing::containTestProcesses(temporary.empty() ? sandbox : temporary);
    ::execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
