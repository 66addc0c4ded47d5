/*
 * Tests GuardConfig in four areas. First, the built-in defaults: list sizes, chosen entries and
 * flags, plus a check that every built-in expression compiles. Second, fromDict and
 * applyOverrides, which accept a member only when its JSON type fits and otherwise keep the base
 * value. Third, projectGuardPath. Fourth, HookHandler::loadEffectiveConfig, which layers the guard
 * files under a sandboxed home and a project folder over the defaults. Each layering case writes
 * only the files it names into a fresh sandbox, then compares the loaded result with the defaults
 * edited by the case.
 */
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Hook/Guard/GuardConfig.h"
#include "Hook/Guard/GuardSettingsLoader.h"
#include "Platform/Regex/Regex.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using testing::Sandbox;
using testing::TempDir;
using testing::writeFile;

TEST(GuardConfig, DefaultsHoldTheBuiltInListsInOrder) {
    const GuardConfig& d = GuardConfig::defaults();
    // defaults hands back the same instance on every call.
    EXPECT_EQ(&d, &GuardConfig::defaults());
    EXPECT_EQ(d.blocked_command_patterns.size(), 17u);
    EXPECT_EQ(d.warn_command_patterns.size(), 12u);
    EXPECT_EQ(d.protected_file_patterns.size(), 24u);
    EXPECT_EQ(d.warn_file_patterns.size(), 5u);
    EXPECT_EQ(d.git_protected_branches.size(), 5u);
    EXPECT_EQ(d.infra_file_patterns.size(), 22u);
    EXPECT_EQ(d.blocked_command_patterns[1], R"(rm\s+-rf\s+/\s*$)");
    EXPECT_EQ(d.blocked_command_patterns.back(), R"(curl\s+[^|]*\|\s*sudo\s+(ba)?sh)");
    EXPECT_EQ(d.warn_command_patterns.back(), R"(DELETE\s+FROM\s+\w+\s*;?\s*$)");
    EXPECT_EQ(d.protected_file_patterns[20], ".git/config");
    EXPECT_EQ(d.warn_file_patterns[1], "*lock.json");
    EXPECT_EQ(d.git_protected_branches[3], "release/*");
    EXPECT_EQ(d.infra_file_patterns[9], "**/*.tf");
    EXPECT_FALSE(d.path_boundary_enabled);
    EXPECT_TRUE(d.git_block_force_push && d.git_block_hard_reset && d.git_block_config_edit);
    EXPECT_TRUE(d.blocked_domains.empty());
    EXPECT_TRUE(d.block_internal_urls && d.detect_file_conflicts);
    EXPECT_EQ(d.max_file_changes, 50);
    EXPECT_EQ(d.warn_file_changes, 20);
}

TEST(GuardConfig, EveryBuiltInExpressionCompiles) {
    const GuardConfig& d = GuardConfig::defaults();
    for (const auto* list : {&d.blocked_command_patterns, &d.warn_command_patterns}) {
        for (const std::string& source : *list) {
            // Built-in command patterns are compiled case-insensitively, as the evaluator uses
            // them.
            EXPECT_TRUE(platform::Regex::compile(source, true)) << source;
        }
    }
}

// Traces: an empty array replaces a list, while an array with a non-string member is refused
// whole. 10.0 is taken as the integer 10, but 10.5 is refused. The integer 1 is not a bool, so
// path_boundary_enabled stays false. A string where a list belongs is refused, and unknown keys
// are ignored.
TEST(GuardConfig, OverridesTakeOnlyWellTypedMembers) {
    const auto overrides = platform::json::parse(R"({
        "blocked_domains": ["evil.example"], "warn_command_patterns": [],
        "blocked_command_patterns": ["x", 1], "max_file_changes": 10.0, "warn_file_changes": 10.5,
        "path_boundary_enabled": 1, "git_block_force_push": false, "unknown": true,
        "infra_file_patterns": "Dockerfile"})");
    ASSERT_TRUE(overrides);
    const GuardConfig c = GuardConfig::fromDict(*overrides);
    const GuardConfig& d = GuardConfig::defaults();
    EXPECT_EQ(c.blocked_domains, std::vector<std::string>{"evil.example"});
    EXPECT_TRUE(c.warn_command_patterns.empty());
    EXPECT_EQ(c.blocked_command_patterns, d.blocked_command_patterns);
    EXPECT_EQ(c.max_file_changes, 10);
    EXPECT_EQ(c.warn_file_changes, 20);
    EXPECT_FALSE(c.path_boundary_enabled);
    EXPECT_FALSE(c.git_block_force_push);
    EXPECT_EQ(c.infra_file_patterns, d.infra_file_patterns);

    // 1e300 is beyond int range and is ignored, so the base's 10 stays. applyOverrides starts from
    // the config it is given, not from the defaults.
    const auto huge = platform::json::parse(R"({"max_file_changes": 1e300})");
    EXPECT_EQ(HookHandler::applyOverrides(c, *huge).max_file_changes, 10);
}

TEST(HookHandler, ProjectGuardPathIsInsideTheWorkingFolder) {
    EXPECT_EQ(HookHandler::projectGuardPath("/repo"), "/repo/.tervix/guard.json");
    // A trailing slash is not doubled, and an empty working folder has no project path.
    EXPECT_EQ(HookHandler::projectGuardPath("/repo/"), "/repo/.tervix/guard.json");
    EXPECT_EQ(HookHandler::projectGuardPath(""), std::nullopt);
}

// The files of one case; an absent member leaves that file out.
struct Layers {
    // guard-effective.json under the sandbox home.
    std::optional<std::string> effective = std::nullopt;
    // policy.json under the sandbox home.
    std::optional<std::string> policy = std::nullopt;
    // guard.json under the sandbox home.
    std::optional<std::string> user = std::nullopt;
    // .tervix/guard.json under the project folder.
    std::optional<std::string> project = std::nullopt;
    // Passes an empty working folder instead of the project folder.
    bool emptyCwd = false;
};

struct LayerCase {
    std::string name;
    Layers files;
    std::function<void(GuardConfig&)> expected;  // applied to the defaults
};

// Order, as the cases show: a non-empty "effective" object replaces policy.json entirely, even
// when its members are wrongly typed. An empty or non-object "effective" falls back to
// policy.json, where an object "config" wins over "guard_config" even when it is empty. After that
// come the user file and then the project file, each overriding earlier values key by key. A file
// that is not an object, or not valid JSON, is skipped.
TEST(HookHandler, LayersApplyInOrderAndUnusableFilesAreSkipped) {
    const std::string onlyDomains = R"({"effective": {"blocked_domains": ["a.example"]}})";
    const std::string policyBoth =
        R"({"config": {"blocked_domains": ["config.example"]}, "guard_config": {"blocked_domains": ["gc.example"]}})";
    const std::vector<LayerCase> cases = {
        {"no files", {}, [](GuardConfig&) {}},
        {"effective with one key ignores the policy file",
         {.effective = onlyDomains, .policy = R"({"config": {"max_file_changes": 3}})"},
         [](GuardConfig& c) { c.blocked_domains = {"a.example"}; }},
        {"empty effective falls back to config",
         {.effective = R"({"effective": {}})", .policy = policyBoth},
         [](GuardConfig& c) { c.blocked_domains = {"config.example"}; }},
        {"empty config keeps the defaults",
         {.policy = R"({"config": {}, "guard_config": {"max_file_changes": 3}})"},
         [](GuardConfig&) {}},
        {"config array gives way to guard_config",
         {.policy = R"({"config": [1], "guard_config": {"max_file_changes": 3}})"},
         [](GuardConfig& c) { c.max_file_changes = 3; }},
        {"project file wins over user file",
         {.user = R"({"git_block_force_push": false, "warn_file_changes": 5})",
          .project = R"({"git_block_force_push": true})"},
         [](GuardConfig& c) { c.warn_file_changes = 5; }},
        {"user file empties a list",
         {.user = R"({"warn_file_patterns": []})"},
         [](GuardConfig& c) { c.warn_file_patterns.clear(); }},
        {"mixed array keeps the lower list",
         {.effective = onlyDomains,
          .user = R"({"blocked_command_patterns": ["a"]})",
          .project = R"({"blocked_command_patterns": ["b", 2]})"},
         [](GuardConfig& c) {
             c.blocked_domains = {"a.example"};
             c.blocked_command_patterns = {"a"};
         }},
        {"fractional integer ignored",
         {.user = R"({"max_file_changes": 7})", .project = R"({"max_file_changes": 10.5})"},
         [](GuardConfig& c) { c.max_file_changes = 7; }},
        {"array or broken guard file skipped",
         {.user = R"([{"max_file_changes": 1}])", .project = R"({"max_file_changes": 2)"},
         [](GuardConfig&) {}},
        {"empty working folder has no project layer",
         {.project = R"({"max_file_changes": 2})", .emptyCwd = true},
         [](GuardConfig&) {}},
        {"effective with a wrongly typed member still suppresses the policy file",
         {.effective = R"({"effective": {"max_file_changes": "9"}})",
          .policy = R"({"config": {"max_file_changes": 3}})"},
         [](GuardConfig&) {}},
        {"effective that is not an object falls back",
         {.effective = R"({"effective": ["x"]})", .policy = R"({"guard_config": {"max_file_changes": 4}})"},
         [](GuardConfig& c) { c.max_file_changes = 4; }},
    };
    for (const LayerCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh sandbox per case gives each case its own home, so files from earlier cases can't
        // leak in.
        Sandbox sandbox;
        TempDir project;
        const auto put = [](const std::string& path, const std::optional<std::string>& content) {
            if (content) writeFile(path, *content);
        };
        put(sandbox.home() + "/.tervix/guard-effective.json", tc.files.effective);
        put(sandbox.home() + "/.tervix/policy.json", tc.files.policy);
        put(sandbox.home() + "/.tervix/guard.json", tc.files.user);
        put(project / ".tervix/guard.json", tc.files.project);
        GuardConfig expected = GuardConfig::defaults();
        tc.expected(expected);
        EXPECT_EQ(HookHandler::loadEffectiveConfig(tc.files.emptyCwd ? "" : project.path()), expected);
    }
}

// Two loads with files changed in between: the second load sees the new project value and the
// newly written effective file.
TEST(HookHandler, NothingIsCachedBetweenCalls) {
    Sandbox sandbox;
    TempDir project;
    writeFile(project / ".tervix/guard.json", R"({"max_file_changes": 2})");
    EXPECT_EQ(HookHandler::loadEffectiveConfig(project.path()).max_file_changes, 2);
    writeFile(project / ".tervix/guard.json", R"({"max_file_changes": 3})");
    writeFile(sandbox.home() + "/.tervix/guard-effective.json", R"({"effective": {"path_boundary_enabled": true}})");
    const GuardConfig second = HookHandler::loadEffectiveConfig(project.path());
    EXPECT_EQ(second.max_file_changes, 3);
    EXPECT_TRUE(second.path_boundary_enabled);
}

}  // namespace
}  // namespace tervix
