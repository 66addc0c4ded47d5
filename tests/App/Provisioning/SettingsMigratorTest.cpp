/*
 * Tests SettingsMigrator, which rewrites older hook commands in ~/.claude/settings.json so that
 * they call the bundled hook in quotes, keeping only a --profile value. Fixture helpers write and
 * read the settings file, its backup and the hook path. The tests cover which commands change,
 * which shapes are passed over, idempotence and backup handling, and each skip line. A final test
 * runs the migrator concurrently with TervixHookInstaller::install.
 */
#include "App/Provisioning/SettingsMigrator.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "App/Provisioning/TervixHookInstaller.h"
#include "tests/App/Provisioning/ClaudeSettingsFixture.h"

namespace tervix::app {
namespace {

namespace json = platform::json;
namespace stdfs = std::filesystem;
using platform::LogLevel;

constexpr const char* kNothing = "settings-migrator: nothing to rewrite";

class Migrator : public ClaudeSettingsFixture {
protected:
    // Rewritten commands carry the hook path in single quotes.
    [[nodiscard]] std::string quoted() const { return "'" + hookPath() + "'"; }
};

TEST_F(Migrator, LegacyCommandsBecomeTheBundledHookWithTheirProfile) {
    struct Case {
        std::string before;
        std::string after;  // empty: unchanged
    };
    // The leading npx part and other flags are dropped and only a profile value survives; a
    // --profile with no value is dropped as well. A command already starting with the hook path is
    // left as it is.
    const std::vector<Case> cases{
        {"npx -y claude-code hook --verbose --profile claude-cowork", quoted() + " --profile claude-cowork"},
        {"claude-code hook", quoted()},
        {"claude-code hook --profile", quoted()},
        {"claude-code  hook --profile x", ""},  // two blanks: not the older command
        {hookPath() + " claude-code hook --profile x", ""},
        {"echo claude-code", ""},
    };
    json::Value entries = json::Value::array();
    for (const Case& c : cases)
        entries.push_back({{"type", "command"}, {"command", c.before}, {"timeout", 7}});
    // Shapes the migrator passes over, older commands inside them included.
    const json::Value passedOver = *json::parse(R"({
        "Empty": [],
        "Mixed": [1, {"hooks": [{"command": "claude-code hook"}]}],
        "Odd": [{"hooks": ["x", {"command": "claude-code hook"}]}, {"hooks": []}],
        "Text": "claude-code hook"})");
    json::Value planted = passedOver;
    planted["PreToolUse"] = {{{"matcher", "Bash"}, {"hooks", entries}}};
    writeJson(json::Value{{"hooks", planted}, {"permissions", {{"allow", {"Bash(ls)"}}}}});
    const std::string original = text();

    // The first run writes a backup holding the exact original text.
    SettingsMigrator::migrate();
    EXPECT_TRUE(logged(LogLevel::Info, "settings-migrator: rewrote settings.json hook commands → " + hookPath()));
    const json::Value group = hooks()["PreToolUse"][0];
    EXPECT_EQ(group["matcher"], "Bash");
    ASSERT_EQ(group["hooks"].size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string expected = cases[i].after.empty() ? cases[i].before : cases[i].after;
        json::Value after = entries[i];
        after["command"] = expected;
        EXPECT_EQ(group["hooks"][i], after) << cases[i].before;
    }
    for (const auto& [event, value] : passedOver.items())
        EXPECT_EQ(hooks()[event], value) << event;
    EXPECT_EQ(settings()["permissions"], json::Value({{"allow", {"Bash(ls)"}}}));
    EXPECT_EQ(testing::readFile(backupPath()), original);

    // The second run finds nothing and leaves the file as it is.
    const std::string migrated = text();
    const auto modified = stdfs::last_write_time(settingsPath());
    log_->clear();
    SettingsMigrator::migrate();
    EXPECT_TRUE(logged(LogLevel::Debug, kNothing));
    EXPECT_EQ(text(), migrated);
    // An unchanged modification time shows that the second run wrote nothing at all.
    EXPECT_EQ(stdfs::last_write_time(settingsPath()), modified);

    // A later rewrite leaves an existing backup alone, and install takes rewritten entries as its own.
    writeSettings(jq(".hooks.Stop = [{\"hooks\":[{\"type\":\"command\",\"command\":\"claude-code hook\"}]}]"));
    SettingsMigrator::migrate();
    // The backup still holds the first original, not the file as it was before this rewrite.
    EXPECT_EQ(testing::readFile(backupPath()), original);
    ASSERT_TRUE(TervixHookInstaller::install("claude-code", true));
    // Install counts the migrated Stop entry as its own and adds no duplicate.
    EXPECT_EQ(hooks()["Stop"].size(), 1u);
}

// When the file is missing, the migrator must not even create ~/.claude.
TEST_F(Migrator, SkipsWithTheirLinesAndTouchesNothing) {
    SettingsMigrator::migrate();
    EXPECT_TRUE(logged(LogLevel::Info, "settings-migrator: ~/.claude/settings.json missing, skipping"));
    EXPECT_FALSE(stdfs::exists(claudeDir()));

    for (const std::string content : {"{}", R"({"hooks":[]})", R"({"hooks":{"Stop":[]}})"}) {
        writeSettings(content);
        log_->clear();
        SettingsMigrator::migrate();
        EXPECT_TRUE(logged(LogLevel::Debug, kNothing)) << content;
        // Documents with nothing to rewrite stay byte for byte as they were.
        EXPECT_EQ(text(), content);
    }
    writeSettings("claude-code hook");
    SettingsMigrator::migrate();
    EXPECT_TRUE(logged(LogLevel::Error, "settings-migrator: settings.json unreadable / not JSON: " + settingsPath() +
                                            ": parse error at line 1, column 1: syntax error while parsing value - "
                                            "invalid literal"));
    EXPECT_EQ(text(), "claude-code hook");
    // An unreadable file gets no backup.
    EXPECT_FALSE(stdfs::exists(backupPath()));

    writeSettings(R"({"hooks":{"Stop":[{"hooks":[{"command":"claude-code hook"}]}]}})");
    const std::string before = text();
    stdfs::remove(hookPath());
    SettingsMigrator::migrate();
    // Without the bundled hook the migrator skips and leaves an older command unmigrated.
    EXPECT_TRUE(logged(LogLevel::Info, "settings-migrator: no bundled tvx-hook in this .app, skipping"));
    EXPECT_EQ(text(), before);
}

// The window application can run both at once: the one lock keeps each from writing over the
// other's entries.
TEST_F(Migrator, AnInstallAndAMigrationTogetherLoseNoEntry) {
    for (int round = 0; round < 30; ++round) {
        stdfs::remove_all(claudeDir());
        writeSettings(
            R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"claude-code hook --profile w"}]}]}})");
        std::atomic<bool> go{false};
        // Both threads busy-wait on go, so the migration and the install start as close together
        // as possible.
        std::thread migrating([&] {
            while (!go) {
            }
            SettingsMigrator::migrate();
        });
        std::thread installing([&] {
            while (!go) {
            }
            EXPECT_TRUE(TervixHookInstaller::install("claude-code", true));
        });
        go = true;
        migrating.join();
        installing.join();
        // Eleven entries in every round show that neither writer overwrote the other's result.
        ASSERT_EQ(jq("[.hooks[][]] | length"), "11\n") << "round " << round;
        ASSERT_EQ(hooks()["Stop"][0]["hooks"][0]["command"], quoted() + " --profile w") << "round " << round;
    }
}

}  // namespace
}  // namespace tervix::app
