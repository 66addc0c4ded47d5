#include "Shared/HooksProfile.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using HooksProfile::Tool;

TEST(HooksProfile, EntriesFollowTheFileFormat) {
    struct Case {
        const char* name;
        const char* document;
        const char* tool;
        std::optional<Tool> expected;
    };
    const Case cases[] = {
        {"top level wins", R"({"hooks":{"cursor":{"enabled":false}},"effective":{"hooks":{"cursor":{}}}})", "cursor",
         Tool{false, std::nullopt, std::nullopt}},
        {"array falls back to inner", R"({"hooks":[],"effective":{"hooks":{"cursor":{"enabled":false}}}})", "cursor",
         Tool{false, std::nullopt, std::nullopt}},
        {"top level without the tool", R"({"hooks":{"copilot":{}},"effective":{"hooks":{"cursor":{}}}})", "cursor",
         std::nullopt},
        {"string enabled is true", R"({"hooks":{"cursor":{"enabled":"no"}}})", "cursor",
         Tool{true, std::nullopt, std::nullopt}},
        {"non-boolean events dropped", R"({"hooks":{"claude_code":{"events":{"PreToolUse":true,"Stop":1}}}})",
         "claude_code", Tool{true, std::map<std::string, bool>{{"PreToolUse", true}}, std::nullopt}},
        {"number in matchers", R"({"hooks":{"claude_code":{"matchers":["Bash",3]}}})", "claude_code",
         Tool{true, std::nullopt, std::nullopt}},
        {"matchers kept", R"({"hooks":{"claude_code":{"matchers":["Bash","mcp__.*"]}}})", "claude_code",
         Tool{true, std::nullopt, std::vector<std::string>{"Bash", "mcp__.*"}}},
        {"empty events", R"({"hooks":{"cursor":{"events":{}}}})", "cursor",
         Tool{true, std::map<std::string, bool>{}, std::nullopt}},
        {"entry not an object", R"({"hooks":{"cowork":true}})", "cowork", std::nullopt},
        {"no hooks", R"({"effective":{}})", "cowork", std::nullopt},
    };
    for (const auto& c : cases) {
        auto document = platform::json::parseObject(c.document);
        ASSERT_TRUE(document) << c.name;
        EXPECT_EQ(HooksProfile::fromGuardEffective(*document, c.tool), c.expected) << c.name;
    }
}

TEST(HooksProfile, LoadReadsTheUsersFileAndTreatsTroubleAsAbsent) {
    testing::Sandbox sandbox;
    const std::string file = sandbox.home() + "/.tervix/guard-effective.json";
    EXPECT_FALSE(HooksProfile::load("cursor"));
    testing::writeFile(file, R"({"effective":{"hooks":{"cursor":{"enabled":false}}}})");
    EXPECT_EQ(HooksProfile::load("cursor"), (Tool{false, std::nullopt, std::nullopt}));
    testing::writeFile(file, "[1]");
    EXPECT_FALSE(HooksProfile::load("cursor"));
    testing::writeFile(file, "{not json");
    EXPECT_FALSE(HooksProfile::load("cursor"));
}

}  // namespace
}  // namespace tervix
