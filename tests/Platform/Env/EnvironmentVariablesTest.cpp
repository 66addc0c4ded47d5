/*
 * Checks that ProcessEnvironment lists a variable set through setenv with a value containing "="
 * kept whole, and that MapEnvironment lists its pairs sorted by name whatever order they were
 * given in.
 */
#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Env/Environment.h"

namespace tervix::platform {
namespace {

TEST(EnvironmentVariables, ProcessAndMapEnvironmentsListTheirVariables) {
    ::setenv("TERVIX_LIST_TEST", "a=b", 1);
    const auto process = ProcessEnvironment().variables();
    EXPECT_NE(std::find(process.begin(), process.end(), std::pair<std::string, std::string>("TERVIX_LIST_TEST", "a=b")),
              process.end());
    ::unsetenv("TERVIX_LIST_TEST");

    const MapEnvironment map{{"B", "2"}, {"A", "1"}};
    // Given B before A, the list must come out A first.
    EXPECT_EQ(map.variables(), (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
}

}  // namespace
}  // namespace tervix::platform
