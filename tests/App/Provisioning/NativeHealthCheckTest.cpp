/*
 * Tests NativeHealthCheck's diagnostics, each of which yields a Record of name, ok flag, detail
 * and hint. The fixture sandboxes a home folder with a fixture control plane that answers the
 * agent lookup path. Its helpers write ~/.tervix/config and placeholder launch agent plists. The
 * tests run the full runChecks sequence on a healthy machine and on a bare one, then single checks
 * for auth answers, hooks wired through a tool's own hooks file, and the state folder's mode and
 * ownership. Globals and the auth wait are reset in both the constructor and the destructor so no
 * case leaks into the next.
 */
#include "App/Provisioning/NativeHealthCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "App/Common/Globals.h"
#include "App/Provisioning/PolicyDaemonInstaller.h"
#include "App/Provisioning/TervixHookInstaller.h"
#include "Hook/Adapters/CursorAdapter.h"
#include "tests/App/AppTestSupport.h"
#include "tests/App/Provisioning/ClaudeSettingsFixture.h"
#include "tests/support/StallingServer.h"

namespace tervix::app {
namespace native_health_check_test {
namespace {

namespace stdfs = std::filesystem;
using NativeHealthCheck::Record;

// The only target the auth check requests, and the one the fixture plane routes replies for.
constexpr const char* kMePath = "/api/v1/connect/agents/me/";

class HealthCheckTest : public ClaudeSettingsFixture {
protected:
    // The sandbox needs /tmp because the state folder lives under it. Each test starts with a
    // 12-second auth wait, and only the timeout case shortens it.
    HealthCheckTest() {
        stdfs::create_directories(sandbox_.hostPath("/tmp"));
        resetGlobalsForTesting();
        NativeHealthCheck::setAuthWaitForTesting(std::chrono::milliseconds(12000));
    }
    ~HealthCheckTest() override {
        NativeHealthCheck::setAuthWaitForTesting(std::chrono::milliseconds(12000));
        resetGlobalsForTesting();
    }

    void writeConfig(const std::string& text) const {
        stdfs::create_directories(sandbox_.home() + "/.tervix");
        testing::writeFile(configPath(), text);
    }
    [[nodiscard]] std::string configPath() const { return sandbox_.home() + "/.tervix/config"; }
    // The launchagents check accepts this placeholder content, so only the plist files need to
    // exist. Passing false leaves out the watcher, which yields "Missing:
    // dev.tervix.cowork-watcher".
    void writeAgents(bool cowork) const {
        for (const auto* spec : {&PolicyDaemonInstaller::policyDaemonSpec(), &PolicyDaemonInstaller::flowUploaderSpec(),
                                 &PolicyDaemonInstaller::coworkWatcherSpec()}) {
            if (!cowork && spec == &PolicyDaemonInstaller::coworkWatcherSpec()) continue;
            const std::string path = PolicyDaemonInstaller::agentPlistURL(spec->label);
            stdfs::create_directories(stdfs::path(path).parent_path());
            testing::writeFile(path, "<plist/>");
        }
    }
    [[nodiscard]] std::string stateDir() const { return sandbox_.hostPath("/tmp/tervix-cc"); }

    testing::FixtureControlPlane plane_;
};

// Builds an expected record, passing false as the last argument to result as every expectation
// here does.
Record record(const std::string& name, bool ok, const std::string& detail, const std::string& hint) {
    return NativeHealthCheck::result(name, ok, detail, hint, false);
}

TEST_F(HealthCheckTest, AHealthyMachineGivesSevenPassingRecordsInOrder) {
    // The fixture plane answers the lookup with this name and slug, which show up in the auth
    // detail.
    plane_.route(kMePath, reply(200, R"({"name": "Laptop hook", "slug": "laptop-hook"})"));
    // A repeated section merges, the quoted key loses its quotes, "//" gives one "/".
    writeConfig("[claude-code]\napi_url = " + plane_.baseUrl() + "//\napi_key = old\n[connect]\napi_key = c\n" +
                "[claude-code]\n\tapi_key = \"tvx_K1\"  \n");
    // Wires the settings hooks for the claude-code profile so the hooks check passes.
    ASSERT_TRUE(TervixHookInstaller::install("claude-code", true));
    writeAgents(true);

    // The checks come back in a fixed order: hook, config file, profile, auth, settings hooks,
    // state folder, launch agents.
    const auto records = NativeHealthCheck::runChecks("claude-code");
    const std::vector<Record> expected = {
        record("bundled_tvx_hook", true, hookPath(), ""),
        record("config_file_exists", true, configPath(), ""),
        record("profile:claude-code", true, "[claude-code] api_url + api_key present", ""),
        record("auth:claude-code", true, "→ Laptop hook (laptop-hook)", ""),
        record("claude_settings_hooks:claude-code", true, "Hooks point at bundled tvx-hook", ""),
        record("state_dir_writable", true, "/tmp/tervix-cc", ""),
        record("launchagents", true, "policy-daemon + flow-uploader + cowork-watcher installed", ""),
    };
    EXPECT_EQ(records, expected);

    const auto requests = plane_.requests();
    // Only the auth check talks to the network, so there is exactly one request.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, kMePath);
    // The key sent is the later, quoted value with its quotes and whitespace stripped, not "old"
    // and not the [connect] key.
    EXPECT_EQ(requests[0].header("x-tvx-key"), "tvx_K1");
    struct stat st {};
    ASSERT_EQ(::stat(stateDir().c_str(), &st), 0);
    // The state folder check creates the folder as owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0700U);
}

TEST_F(HealthCheckTest, AuthenticationAnswersBecomeTheirDetails) {
    // Assuming UTF-8 source, each é is two bytes, so substr(0, 122) ends right after both: 118 a's
    // plus "éé", which is 120 characters and no b's.
    const std::string longBody = std::string(118, 'a') + "éé" + std::string(180, 'b');  // 300 characters
    struct Case {
        testing::FixtureReply answer;
        std::string agentSlug;
        Record expected;
    };
    // A 2xx answer with name and slug gives "→ N (s)". An empty slug falls back to the profile
    // name and the config's agent_slug. A non-JSON body gives the profile name alone. A 401 or 403
    // means a rejected key, and any other status keeps a prefix of the body.
    const std::vector<Case> cases = {
        {reply(200, R"({"name": "N", "slug": "s"})"), "", record("auth:cursor", true, "→ N (s)", "")},
        {reply(204, R"({"name": "N", "slug": ""})"), "agent-7", record("auth:cursor", true, "→ cursor (agent-7)", "")},
        {reply(200, "not json"), "", record("auth:cursor", true, "→ cursor", "")},
        {reply(401, ""), "",
         record("auth:cursor", false, "API key rejected (HTTP 401)", "Sign in again to mint a fresh key.")},
        {reply(403, "{}"), "",
         record("auth:cursor", false, "API key rejected (HTTP 403)", "Sign in again to mint a fresh key.")},
        {reply(500, longBody), "", record("auth:cursor", false, "HTTP 500: " + longBody.substr(0, 122), "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.dump());
        // Each case replaces the route and rewrites the config, so cases share one plane.
        plane_.route(kMePath, c.answer);
        writeConfig("[cursor]\napi_url = " + plane_.baseUrl() + "\napi_key = k\nagent_slug = " + c.agentSlug + "\n");
        EXPECT_EQ(NativeHealthCheck::checkAuth("cursor"), c.expected);
    }

    // A non-HTTP api_url is refused with a "Bad api_url" detail.
    writeConfig("[cursor]\napi_url = file:///etc/passwd\napi_key = k\n");
    EXPECT_EQ(NativeHealthCheck::checkAuth("cursor"),
              record("auth:cursor", false, "Bad api_url: file:///etc/passwd", ""));

    // The silent server never answers. The wait drops to 300 ms so the case ends quickly, and the
    // detail keeps the URL as written, trailing slash included.
    const testing::StallingServer silent(testing::StallingServer::Mode::Silent);
    NativeHealthCheck::setAuthWaitForTesting(std::chrono::milliseconds(300));
    writeConfig("[cursor]\napi_url = " + silent.baseUrl() + "/\napi_key = k\n");
    EXPECT_EQ(NativeHealthCheck::checkAuth("cursor"),
              record("auth:cursor", false, "Could not reach " + silent.baseUrl() + "/", "Check your network."));

    // An answer that never ends is cut off at the cap and counts as none.
    const testing::StallingServer endless(testing::StallingServer::Mode::Endless);
    writeConfig("[cursor]\napi_url = " + endless.baseUrl() + "\napi_key = k\n");
    EXPECT_EQ(NativeHealthCheck::checkAuth("cursor"),
              record("auth:cursor", false, "Could not reach " + endless.baseUrl(), "Check your network."));
    // The client stops reading well before the server has sent 32 MiB.
    EXPECT_LT(endless.bodyBytesSent(), size_t{32} << 20);
}

// The bundled hook is removed, no config exists, the watcher plist is absent, and the settings
// command lacks --profile; only the state folder passes.
TEST_F(HealthCheckTest, MissingPiecesFailTheirChecksWithoutARequest) {
    stdfs::remove(hookPath());
    writeAgents(false);
    // Named only in a command without --profile.
    writeJson(
        {{"hooks",
          {{"Stop",
            platform::json::Value::array(
                {{{"hooks", platform::json::Value::array({{{"command", "claude-code hook claude-code"}}})}}})}}}});

    const auto records = NativeHealthCheck::runChecks("claude-code");
    const std::vector<Record> expected = {
        record("bundled_tvx_hook", false, "Not bundled in /Contents/Helpers/tvx-hook",
               "Reinstall the App from a fresh DMG."),
        record("config_file_exists", false, "Missing ~/.tervix/config", "Sign in via the Setup tab to create it."),
        record("profile:claude-code", false, "Section [claude-code] missing or incomplete",
               "Click Install to mint a fresh hook key."),
        record("auth:claude-code", false, "No api_url/api_key in [claude-code]", "Sign in or click Install."),
        record("claude_settings_hooks:claude-code", false, "No --profile claude-code hook in ~/.claude/settings.json",
               "Click Install to wire hooks."),
        record("state_dir_writable", true, "/tmp/tervix-cc", ""),
        record("launchagents", false, "Missing: dev.tervix.cowork-watcher", "Restart the App to bootstrap them."),
    };
    EXPECT_EQ(records, expected);
    // With no config, the auth check fails before making any request.
    EXPECT_TRUE(plane_.requests().empty());
}

// Cursor and Copilot run the hook from their own hooks files; a profile wired there passes.
TEST_F(HealthCheckTest, HooksCheckAcceptsAToolWiredThroughItsOwnHooksFile) {
    // The adapter is given the resolved hook path, as the hook's own install flags do. Only this
    // profile is wired, so the other profile still fails.
    ASSERT_TRUE(CursorAdapter::install(stdfs::canonical(hookPath()).string()));
    EXPECT_EQ(NativeHealthCheck::checkSettingsHooks("cursor"),
              record("claude_settings_hooks:cursor", true, "Hooks point at bundled tvx-hook", ""));
    EXPECT_EQ(NativeHealthCheck::checkSettingsHooks("copilot"),
              record("claude_settings_hooks:copilot", false, "No --profile copilot hook in ~/.claude/settings.json",
                     "Click Install to wire hooks."));
}

// The hook refuses a state folder others can write or another user owns, so the check does too.
TEST_F(HealthCheckTest, AStateFolderTheHookWouldRefuseFails) {
    // One refused record is shared by the three cases: a world-writable folder, a folder owned by
    // another user, and a symlink.
    const Record refused =
        record("state_dir_writable", false, "/tmp/tervix-cc not writable", "Check disk space or permissions.");
    stdfs::create_directories(stateDir());
    ::chmod(stateDir().c_str(), 0777);
    EXPECT_EQ(NativeHealthCheck::checkStateDirWritable(), refused);

    ::chmod(stateDir().c_str(), 0700);
    EXPECT_TRUE(NativeHealthCheck::checkStateDirWritable()["ok"].get<bool>());
    // Changing the owner needs root, so that case runs only as root.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(stateDir().c_str(), 65534, 65534), 0);
        EXPECT_EQ(NativeHealthCheck::checkStateDirWritable(), refused);
    }
    stdfs::remove_all(stateDir());
    // Even a link to an existing folder in the sandbox home is refused.
    stdfs::create_symlink(sandbox_.home(), stateDir());
    EXPECT_EQ(NativeHealthCheck::checkStateDirWritable(), refused);
}

}  // namespace
}  // namespace native_health_check_test
}  // namespace tervix::app
