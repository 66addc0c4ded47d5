/*
 * Tests NativeInstallStatus::detectInstallStatus. It reads the settings hooks, .mcp.json,
 * ~/.tervix/config and each tool's own hooks file to report wired profiles, keyed profiles,
 * leftover legacy hooks and MCP entries, and whether the bundled hook exists. The table-driven
 * test clears every input folder before each case, runs that case's setUp, and compares the
 * fields. The second test removes the bundled hook to show that the other fields are still filled.
 * The fixture resets globals on both ends.
 */
#include "App/Provisioning/NativeInstallStatus.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "App/Common/Globals.h"
#include "App/Provisioning/SettingsMigrator.h"
#include "App/Provisioning/TervixHookInstaller.h"
#include "Hook/Adapters/CopilotAdapter.h"
#include "Hook/Adapters/CursorAdapter.h"
#include "tests/App/Provisioning/ClaudeSettingsFixture.h"

namespace tervix::app {
namespace {

namespace json = platform::json;
namespace stdfs = std::filesystem;

class InstallStatusTest : public ClaudeSettingsFixture {
protected:
    // /tmp is made inside the sandbox because detection writes tervix-setup.log there, as the last
    // test checks.
    InstallStatusTest() : ClaudeSettingsFixture("Tervix Setup.app") {
        stdfs::create_directories(sandbox_.hostPath("/tmp"));
        resetGlobalsForTesting();
    }
    ~InstallStatusTest() override { resetGlobalsForTesting(); }

    void writeConfig(const std::string& text) const {
        stdfs::create_directories(sandbox_.home() + "/.tervix");
        testing::writeFile(sandbox_.home() + "/.tervix/config", text);
    }
    void writeMcp(const std::string& text) const {
        stdfs::create_directories(claudeDir());
        testing::writeFile(claudeDir() + "/.mcp.json", text);
    }
    // Settings with one event holding one entry per command.
    void writeCommands(const std::vector<std::string>& commands) const {
        // Every command goes into a single entry of one PreToolUse event.
        json::Value entries = json::Value::array();
        for (const auto& command : commands)
            entries.push_back({{"type", "command"}, {"command", command}});
        writeJson({{"hooks", {{"PreToolUse", json::Value::array({{{"hooks", entries}}})}}}});
    }
};

TEST_F(InstallStatusTest, ReadsSettingsMcpAndProfileFiles) {
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::set<std::string> configured;
        bool legacyHooks = false;
        std::set<std::string> keyed;
        bool legacyMcp = false;
    };
    // Each case names the profiles expected as wired, whether legacy hooks remain, the profiles
    // holding a non-empty api_key, and whether a legacy MCP entry remains.
    const std::vector<Case> cases = {
        {"nothing written", [] {}, {}, false, {}, false},
        {"installer wrote cursor and claude-code",
         [&] {
             // Both profiles count as wired whichever flag install is given.
             ASSERT_TRUE(TervixHookInstaller::install("cursor", true));
             ASSERT_TRUE(TervixHookInstaller::install("claude-code", false));
         },
         {"cursor", "claude-code"},
         false,
         {},
         false},
        {"legacy commands, with and without a profile",
         [&] {
             // Legacy commands set legacyHooks, and only the one naming --profile adds a profile.
             writeCommands({"claude-code hook --profile claude-code", "npx claude-code hook"});
         },
         {"claude-code"},
         true,
         {},
         false},
        {"migrator rewrote the legacy command",
         [&] {
             writeCommands({"claude-code hook --profile claude-code"});
             // After migration the legacy flag clears and the profile stays wired.
             SettingsMigrator::migrate();
         },
         {"claude-code"},
         false,
         {},
         false},
        {"command ending in --profile, foreign commands, odd shapes",
         [&] {
             // Only "-x" is read as a profile. A non-text command, a bundled-hook command ending
             // in --profile, another program's --profile, and a non-array event are all skipped.
             // The "m" command, whose event array also holds a number, is not counted either.
             writeJson(
                 {{"hooks",
                   {{"Stop",
                     json::Value::array({{{"hooks", json::Value::array({{{"command", command("") + "-x"}},
                                                                        {{"command", 7}},
                                                                        {{"command", hookPath() + " --profile"}},
                                                                        {{"command", "other --profile z"}}})}}})},
                    {"Mixed", json::Value::array({{{"hooks", json::Value::array({{{"command", command("m")}}})}}, 3})},
                    {"Bad", "x"}}}});
         },
         {"-x"},
         false,
         {},
         false},
        {"config sections and MCP servers",
         [&] {
             // A key before any header, an empty key, a commented header, and a commented key add
             // nothing. A padded header and a quoted value count, and in [once] the later empty
             // api_key does not undo k3.
             writeConfig(
                 "api_key = before-header\n[connect]\napi_key = k1\n[cursor]\napi_key =\n[ claude-code ]\n"
                 "api_key = \"k2\"\n[once]\n  api_key\t= k3\napi_key =\n# [commented]\n[none]\n#api_key = x\n");
             // At least one of these tvx commands sets legacyMcp.
             writeMcp(R"({"mcpServers": {"a": {"command": "/usr/local/bin/tvx"}, "b": {"command": "tvx "},
                         "c": 5, "d": {"command": "tvx"}}})");
         },
         {},
         false,
         {"connect", "claude-code", "once"},
         true},
        {"tvx-hook wired Cursor and Copilot through their own hooks files",
         [&] {
             // As `tvx-hook --install-cursor` and `--install-copilot` do: the hook's resolved path.
             const std::string hook = stdfs::canonical(hookPath()).string();
             // Each adapter writes its own hooks file, and detection counts both profiles from
             // them.
             ASSERT_TRUE(CursorAdapter::install(hook));
             ASSERT_TRUE(CopilotAdapter::install(hook));
         },
         {"cursor", "copilot"},
         false,
         {},
         false},
        {"another program's entries in Cursor's hooks file",
         [&] {
             // An entry pointing at a hook outside the bundle does not count as wiring the
             // profile.
             stdfs::create_directories(sandbox_.home() + "/.cursor");
             testing::writeFile(sandbox_.home() + "/.cursor/hooks.json",
                                R"({"hooks": {"stop": [{"command": "/opt/other/tvx-hook --profile cursor"}, 3],
                                    "x": "y"}, "version": 1})");
         },
         {},
         false,
         {},
         false},
        {"MCP file of another shape",
         [&] { writeMcp(R"({"mcpServers": [{"command": "tvx"}]})"); },
         {},
         false,
         {},
         false},
    };
    // All four input folders are removed before each case, while the bundled hook stays, so
    // binaryInstalled is true in every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove_all(claudeDir());
        stdfs::remove_all(sandbox_.home() + "/.tervix");
        stdfs::remove_all(sandbox_.home() + "/.cursor");
        stdfs::remove_all(sandbox_.home() + "/.copilot");
        c.setUp();
        const InstallStatus status = NativeInstallStatus::detectInstallStatus();
        EXPECT_TRUE(status.binaryInstalled);
        EXPECT_EQ(status.binaryVersion, "bundled");
        EXPECT_EQ(status.configuredProfiles, c.configured);
        EXPECT_EQ(status.legacyHooksPresent, c.legacyHooks);
        EXPECT_EQ(status.profilesWithApiKey, c.keyed);
        EXPECT_EQ(status.legacyMcpPresent, c.legacyMcp);
        EXPECT_TRUE(status.detectionComplete);
    }
}

TEST_F(InstallStatusTest, ABundleWithoutTheHookStillFillsTheRestAndLogs) {
    // The profile is wired and keyed before the hook is removed, so those two sets must survive
    // without it.
    ASSERT_TRUE(TervixHookInstaller::install("cursor", true));
    writeConfig("[cursor]\napi_key = k\n");
    stdfs::remove(hookPath());
    const InstallStatus status = NativeInstallStatus::detectInstallStatus();
    // bundledHookPath still reports the expected path even though nothing is there.
    EXPECT_EQ(NativeInstallStatus::bundledHookPath(), hookPath());
    EXPECT_FALSE(status.binaryInstalled);
    // binaryVersion is an empty optional when the hook is absent.
    EXPECT_FALSE(status.binaryVersion);
    EXPECT_EQ(status.configuredProfiles, std::set<std::string>{"cursor"});
    EXPECT_EQ(status.profilesWithApiKey, std::set<std::string>{"cursor"});
    EXPECT_TRUE(status.detectionComplete);
    EXPECT_NE(testing::readFile(sandbox_.hostPath("/tmp/tervix-setup.log")).find(" detectInstallStatus: native\n"),
              std::string::npos);
}

}  // namespace
}  // namespace tervix::app
