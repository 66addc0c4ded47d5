#include <gtest/gtest.h>

#include <string_view>

#include "tests/support/ProcessContainment.h"

// Every test program's main: what a test starts ends with the program, however it ends.
int main(int argc, char** argv) {
    // Listing the tests (CTest's discovery at build time) starts nothing.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
    if (!listing) (void)tervix::testing::containTestProcesses();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
