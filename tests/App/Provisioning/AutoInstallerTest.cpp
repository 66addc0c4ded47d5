/*
 * Tests AutoInstaller on a sandboxed Mac. run() asks the control plane for an agent configuration
 * per tool, installs hooks for tools that have a complete agent and are not yet wired, and
 * requests LaunchAgent reinstalls through its callback. The AutoInstall fixture writes a hook
 * script that appends its arguments to hook-calls and exits with the code stored in hook-status.
 * It also routes the agent-config path to the agents map. manage() and enrol() write the files
 * that make the Mac managed and enrolled, and tests call them before runOnce() to choose which
 * checks pass.
 */
#include "App/Provisioning/AutoInstaller.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Json/Json.h"
#include "Shared/DeviceIdentity.h"
#include "tests/App/Provisioning/ClaudeSettingsFixture.h"
#include "tests/support/FixtureControlPlane.h"

namespace tervix::app {
namespace auto_installer_test {
namespace {

namespace json = platform::json;
namespace stdfs = std::filesystem;
using platform::LogLevel;
using testing::FixtureReply;
using testing::RecordedRequest;

// A managed, enrolled Mac whose control plane answers the agent-configuration lookup from
// `agents` (process name to reply body), with a tvx-hook stub that records its arguments and
// exits with the status in `hookStatus`.
class AutoInstall : public ClaudeSettingsFixture {
protected:
    // In the script, $* joins the arguments and exit $(cat ...) reads the status on every call, so
    // a test can change the exit code between runs by rewriting statusPath().
    AutoInstall() {
        testing::writeFile(hookPath(), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + callsPath() + "'\nexit $(cat '" +
                                           statusPath() + "')\n");
        // Status 0 by default, so the hook succeeds unless a test writes another code.
        testing::writeFile(statusPath(), "0");
        // The route is the agent-config path with a leading slash. The tool name is everything
        // after the first '=' in the query, so "x=claude" looks up "claude". With no '=', npos + 1
        // wraps to 0 and the whole query is used. Unknown tools get a 404.
        server_.route(std::string(DeviceIdentity::kAgentConfigPath).insert(0, "/"), [this](const RecordedRequest& r) {
            FixtureReply reply;
            const auto found = agents.find(r.query.substr(r.query.find('=') + 1));
            if (found == agents.end()) {
                reply.status = 404;
                return reply;
            }
            reply.body = found->second;
            return reply;
        });
    }

    // Writing this preferences file with an api_key is how these tests make the Mac managed.
    void manage() const {
        testing::writeFile(sandbox_.home() + "/Library/Preferences/dev.tervix.setup.proxymonitor.json",
                           R"({"api_key":"tvx_live_MANAGED"})");
    }
    // The identity's api_url is the fixture server, so agent lookups reach it. The mode is then
    // set to 0644 explicitly, whatever the umask.
    void enrol() const {
        const std::string identity = sandbox_.hostPath(std::string(DeviceIdentity::kIdentityFile));
        testing::writeFile(
            identity, json::dumpCompact(
                          {{"device_token", "dev-token"}, {"tenant_slug", "acme"}, {"api_url", server_.baseUrl()}}));
        ::chmod(identity.c_str(), 0644);
    }
    // A reply body with an upload key and a slug. An empty string in either makes the agent
    // incomplete, as the skip test shows.
    static std::string agent(const std::string& slug, const std::string& key = "up-key") {
        return json::dumpCompact({{"upload_api_key", key}, {"agent_slug", slug}});
    }

    // Runs once; the number of LaunchAgent reinstalls it asked for.
    int runOnce() {
        int reinstalls = 0;
        AutoInstaller::run([&] { ++reinstalls; });
        return reinstalls;
    }

    [[nodiscard]] std::string callsPath() const { return sandbox_.home() + "/hook-calls"; }
    [[nodiscard]] std::string statusPath() const { return sandbox_.home() + "/hook-status"; }
    [[nodiscard]] std::string hookCalls() const {
        // An empty string means no calls, whether the file is missing or empty.
        return stdfs::exists(callsPath()) ? testing::readFile(callsPath()) : "";
    }
    [[nodiscard]] std::string home(const std::string& relative) const { return sandbox_.home() + "/" + relative; }

    std::map<std::string, std::string> agents;
    testing::FixtureControlPlane server_;
};

TEST_F(AutoInstall, AnUnmanagedMacAsksNothing) {
    enrol();
    agents["claude"] = agent("team");
    EXPECT_EQ(runOnce(), 0);
    // Enrolled but not managed: nothing is asked of the server and no settings file is written.
    EXPECT_TRUE(logged(LogLevel::Debug, "unmanaged — skipping auto-install (interactive Setup handles it)"));
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(stdfs::exists(settingsPath()));
}

TEST_F(AutoInstall, ToolsWithoutACompleteAgentAreSkippedSilently) {
    manage();
    agents = {{"claude", agent("team")}, {"Cursor", agent("", "up-key")}, {"copilot", agent("pilot", "")}};
    // Managed but not enrolled: no lookup is sent at all.
    EXPECT_EQ(runOnce(), 0) << "not enrolled: no lookup answers";
    EXPECT_TRUE(server_.requests().empty());

    enrol();
    // claude is removed, so its lookup gets 404. Cursor has an empty slug and copilot an empty
    // key. All three lookups are still sent (3 requests), and none installs.
    agents.erase("claude");
    EXPECT_EQ(runOnce(), 0);
    EXPECT_EQ(server_.requests().size(), 3u);
    EXPECT_EQ(log_->count("auto-installed"), 0u);
    EXPECT_EQ(hookCalls(), "");
    EXPECT_FALSE(stdfs::exists(settingsPath()));
}

TEST_F(AutoInstall, WiredMeansOurHookIsInTheToolsFile) {
    struct Case {
        std::string profile;
        std::string file;
        std::optional<std::string> content;  // nothing: no file
        bool wired;
    };
    const std::string ours = R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"'/x/tvx-hook'"}]}]}})";
    // Cursor counts as wired when its file mentions tvx-hook anywhere, Copilot when its file
    // exists at all, even empty. For Claude Code, an extra empty event list or an entry with async
    // next to the tvx-hook entry means not wired.
    const std::vector<Case> cases{
        {"cursor", ".cursor/hooks.json", "garbage tvx-hook garbage", true},
        {"cursor", ".cursor/hooks.json", R"({"hooks":{}})", false},
        {"cursor", ".cursor/hooks.json", std::nullopt, false},
        {"copilot", ".copilot/hooks/tervix.json", "", true},
        {"copilot", ".copilot/hooks/tervix.json", std::nullopt, false},
        {"claude-code", ".claude/settings.json", "not json, but tvx-hook", true},
        {"claude-code", ".claude/settings.json", ours, true},
        {"claude-code", ".claude/settings.json", R"({"hooks":{"Stop":[]},"x":"tvx-hook"})", true},
        {"claude-code", ".claude/settings.json", R"({"hooks":{"Stop":"tvx-hook"}})", true},
        {"claude-code", ".claude/settings.json", R"({"hooks":{"Stop":[{"hooks":[{"command":"other"}]}]}})", false},
        {"claude-code", ".claude/settings.json",
         R"({"hooks":{"Stop":[{"hooks":[{"command":"tvx-hook"}]}],"PostToolUseFailure":[]}})", false},
        {"claude-code", ".claude/settings.json",
         R"({"hooks":{"Stop":[{"hooks":[{"command":"tvx-hook"},{"command":"x","async":true}]}]}})", false},
        {"claude-code", ".claude/settings.json", std::nullopt, false},
    };
    for (const Case& c : cases) {
        // All three tool directories are wiped, so each case sees only its own file.
        stdfs::remove_all(home(".cursor"));
        stdfs::remove_all(home(".copilot"));
        stdfs::remove_all(home(".claude"));
        if (c.content) testing::writeFile(home(c.file), *c.content);
        EXPECT_EQ(AutoInstaller::isWired(c.profile), c.wired) << c.profile << " " << c.content.value_or("(none)");
    }
}

// Claude Code's validity check sees every entry, not only ours: a file it would reject is
// installed again on every call, and so are the LaunchAgents.
TEST_F(AutoInstall, InvalidClaudeHooksAreReinstalledOnEveryCall) {
    manage();
    enrol();
    agents = {{"claude", agent("team")}, {"Cursor", agent("curs")}, {"copilot", agent("pilot")}};
    // An empty Copilot file already counts as wired, so Copilot is skipped.
    testing::writeFile(home(".copilot/hooks/tervix.json"), "");
    // The settings hold only an async entry, which the cases above treat as not wired.
    writeSettings(R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x","async":true}]}]}})");
    // From here every hook call exits 1. Claude Code installs without calling the script
    // (hook-calls records only Cursor), so it still reports ok=true.
    testing::writeFile(statusPath(), "1");

    EXPECT_EQ(runOnce(), 1) << "a failed Cursor install does not stop the one reinstall";
    EXPECT_TRUE(logged(LogLevel::Default, "auto-installed claude-code → agent team ok=true"));
    EXPECT_TRUE(logged(LogLevel::Default, "auto-installed cursor → agent curs ok=false"));
    EXPECT_EQ(log_->count("auto-installed copilot"), 0u) << "wired already";
    EXPECT_EQ(hookCalls(), "--install-cursor\n");
    // jq counts the entries across every hook event list. After the install there are 11.
    EXPECT_EQ(jq("[.hooks[][]] | length"), "11\n");

    log_->clear();
    testing::writeFile(statusPath(), "0");
    EXPECT_EQ(runOnce(), 1);
    EXPECT_TRUE(logged(LogLevel::Default, "auto-installed claude-code → agent team ok=true"));
    EXPECT_TRUE(logged(LogLevel::Default, "auto-installed cursor → agent curs ok=true"));
    EXPECT_EQ(jq("[.hooks[][]] | length"), "11\n") << "our set replaced, not added again";

    // Once the file is valid, Claude Code counts as wired and nothing is reinstalled.
    writeSettings(jq("del(.hooks.Stop[0])"));
    EXPECT_EQ(runOnce(), 0);
}

TEST_F(AutoInstall, AFailingHookOrNoHookReportsFalse) {
    manage();
    enrol();
    agents = {{"copilot", agent("pilot")}};
    testing::writeFile(statusPath(), "1");
    // A failed Copilot install does not lead to a LaunchAgent reinstall.
    EXPECT_EQ(runOnce(), 0);
    EXPECT_TRUE(logged(LogLevel::Default, "auto-installed copilot → agent pilot ok=false"));
    // The script records each call's arguments on one line.
    EXPECT_EQ(hookCalls(), "--install-copilot\n");

    // A hook that hangs is killed at the bound and counts as failed.
    testing::writeFile(hookPath(), "#!/bin/sh\nexec sleep 30\n");
    // Called directly with a 300 ms bound, so the test doesn't wait out the 30 s sleep.
    EXPECT_FALSE(AutoInstaller::runBundledHook("--install-copilot", std::chrono::milliseconds(300)));

    // With no hook file at all, the Claude Code install reports false as well.
    stdfs::remove(hookPath());
    agents = {{"claude", agent("team")}};
    EXPECT_EQ(runOnce(), 0);
    EXPECT_TRUE(logged(LogLevel::Default, "auto-installed claude-code → agent team ok=false"));
    // install() reports false for a profile name it does not handle.
    EXPECT_FALSE(AutoInstaller::install("other"));
}

// Without a reinstall of its own, a Claude Code install hands over to the LaunchAgent installer.
TEST_F(AutoInstall, TheLaunchAgentInstallerFollowsAClaudeCodeInstall) {
    manage();
    enrol();
    agents = {{"claude", agent("team")}};
    // run() with no callback, so nothing here counts reinstalls.
    AutoInstaller::run();
    EXPECT_TRUE(logged(LogLevel::Default, "auto-installed claude-code → agent team ok=true"));
    // The bundle carries no agents, so the installer only says so: proof it ran, no side effects.
    EXPECT_TRUE(log_->contains("TervixPolicyDaemon not bundled — skipping"));
}

}  // namespace
}  // namespace auto_installer_test
}  // namespace tervix::app
