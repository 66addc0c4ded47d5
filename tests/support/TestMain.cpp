#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/FallbackSandbox.h"
#include "tests/support/ProcessContainment.h"
#include "tests/support/RemoveTree.h"

// Every test program's main: what a test starts ends with the program, however it ends, and
// nothing the program does falls back on the host's system paths.
int main(int argc, char** argv) {
    // Listing the tests (CTest's discovery at build time) starts nothing.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
    std::string sandbox;
    if (!listing) {
        sandbox = tervix::testing::makeFallbackSandboxRoot();
        (void)tervix::testing::containTestProcesses(sandbox);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // The watcher removes it too, once whatever the tests left running has been killed.
    tervix::testing::removeTree(sandbox);
    return status;
}
