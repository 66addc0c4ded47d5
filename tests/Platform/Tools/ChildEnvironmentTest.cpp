#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Tools/ChildEnvironment.h"
#include "Platform/Tools/ToolRunner.h"
#include "tests/support/ScopedProcessVariable.h"

namespace tervix::platform {
namespace {
using namespace std::chrono_literals;

// The variables a child /usr/bin/env prints, one line each.
std::vector<std::string> childVariables() {
    const auto run = tools::runTool("/usr/bin/env", {}, 10s);
    EXPECT_EQ(run.exitStatus, 0);
    std::vector<std::string> lines;
    std::istringstream text(run.output);
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

bool names(const std::vector<std::string>& lines, const std::string& name) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(name + "="); });
}

// Children started before a variable is set run without it; later ones get it, the last value
// in place of an inherited one, once each; our own environment never changes.
TEST(ChildEnvironment, ChildrenStartedAfterASetInheritItAndEarlierOnesDoNot) {
    const testing::ScopedProcessVariable inherited("TVX_OVERLAY_INHERITED", "old");
    const auto before = childVariables();
    EXPECT_FALSE(names(before, "TVX_OVERLAY_NEW"));
    EXPECT_EQ(countOf(before, "TVX_OVERLAY_INHERITED=old"), 1U);

    tools::setChildEnvironment("TVX_OVERLAY_NEW", "1");
    tools::setChildEnvironment("TVX_OVERLAY_INHERITED", "first");
    tools::setChildEnvironment("TVX_OVERLAY_INHERITED", "new value = with signs");
    const auto after = childVariables();
    EXPECT_EQ(countOf(after, "TVX_OVERLAY_NEW=1"), 1U);
    EXPECT_EQ(countOf(after, "TVX_OVERLAY_INHERITED=new value = with signs"), 1U);
    EXPECT_EQ(countOf(after, "TVX_OVERLAY_INHERITED=old"), 0U);
    EXPECT_EQ(std::getenv("TVX_OVERLAY_NEW"), nullptr);
    EXPECT_STREQ(std::getenv("TVX_OVERLAY_INHERITED"), "old");
    // The rest of the environment comes along unchanged.
    EXPECT_EQ(after.size(), before.size() + 1);
}

TEST(ChildEnvironment, NamesThatCannotBeVariablesAreIgnored) {
    for (const std::string& name : {std::string(), std::string("A=B"), std::string("NUL\0X", 5)})
        tools::setChildEnvironment(name, "x");
    tools::setChildEnvironment("TVX_OVERLAY_NUL", std::string("a\0b", 3));
    for (const auto& entry : tools::childEnvironment()) {
        EXPECT_FALSE(entry.starts_with("=") || entry.starts_with("A=B") || entry.starts_with("NUL"));
        EXPECT_FALSE(entry.starts_with("TVX_OVERLAY_NUL="));
    }
}

// Sets from some threads while others start children: every child sees a well-formed
// environment (each name once) and a child started after all the sets sees every one of them.
TEST(ChildEnvironment, ConcurrentSetsAndStartsStayConsistent) {
    constexpr int kSetters = 4;
    constexpr int kSetsEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kSetters; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kSetsEach; ++i)
                tools::setChildEnvironment("TVX_OVERLAY_T" + std::to_string(t), std::to_string(i));
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 5; ++i) {
                std::set<std::string> seen;
                for (const auto& line : childVariables())
                    EXPECT_TRUE(seen.insert(line.substr(0, line.find('='))).second) << line;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    const auto last = childVariables();
    for (int t = 0; t < kSetters; ++t)
        EXPECT_EQ(countOf(last, "TVX_OVERLAY_T" + std::to_string(t) + "=" + std::to_string(kSetsEach - 1)), 1U);
}

}  // namespace
}  // namespace tervix::platform
