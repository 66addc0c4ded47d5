// Runs a command as every test program runs: in a cgroup of its own that is killed as a whole
// once the command has ended, however it ended. CTest runs the whole-program scripts through
// it, so the peers a script starts in the background end with the script even when a time-out
// kills it; a script that sets no sandbox root of its own falls back on one that ends with it.
#include <unistd.h>

#include <cstdio>

#include "tests/support/FallbackSandbox.h"
#include "tests/support/ProcessContainment.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: contained command [argument ...]\n", stderr);
        return 2;
    }
    (void)tervix::testing::containTestProcesses(tervix::testing::makeFallbackSandboxRoot());
    ::execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
