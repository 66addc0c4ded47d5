// The Setup tab's install and uninstall runs without a display: the real connect client against
// a fixture control plane, the real tvx-hook in install mode, the real hook installer and the
// launchctl stand-in, all inside a sandboxed home.
#include "App/Tabs/Setup/ToolInstallRuns.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "App/Provisioning/PolicyDaemonInstaller.h"
#include "App/Provisioning/TervixHookInstaller.h"
#include "App/SignIn/ProfileFile.h"
#include "App/Tabs/Setup/SetupTabModel.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Json/Json.h"
#include "Platform/Tools/ToolTable.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedFileModesObeyed.h"
#include "tests/support/ScopedProcessVariable.h"

namespace tervix::app {
namespace tool_install_runs_test {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
namespace runs = ToolInstallRuns;
namespace stdfs = std::filesystem;

// Routes the fixture server answers. The agents path serves both the agent listing (GET) and agent
// creation (POST), and the constructor tells them apart by request method.
constexpr const char* kAgentsPath = "/api/v1/connect/agents/";
// The mint route is fixed to agent slug a1, which is why install() defaults its slug to "a1".
constexpr const char* kMintPath = "/api/v1/connect/agents/a1/create-hook-key/";
// The log masks keys to their last four characters, so this key is expected to appear as "***9876"
// in the install log.
constexpr const char* kConnectKey = "tvx_connect_SECRETKEY9876";
// The control plane returns this key from the mint route; installs must write it into the profile
// section and log it as "***4321".
constexpr const char* kHookKey = "tvx_hook_MINTEDKEY4321";
// These paths are resolved once from the build and source trees: the built tvx-hook that placeHook
// links into the bundle, the built launchctl that UninstallRunTest installs as the tool override,
// and the folder holding the daemons' templates.
const std::string kRealHook = tervix::testing::binDir() + "/tvx-hook";
const std::string kLaunchctl = tervix::testing::binDir() + "/platform/launchctl";
const std::string kTemplates = tervix::testing::sourceDir() + "/App/Resources";

// Builds one health-check record. A null ok leaves the "ok" key out entirely, so the failed-count
// test can include a record that has no ok at all.
json::Value record(std::string name, json::Value ok) {
    json::Value out = {{"name", std::move(name)}};
    if (!ok.is_null()) out["ok"] = std::move(ok);
    return out;
}

// The expected mint request body. It is wrapped in optional so it compares directly with what
// json::parse returns for the recorded body.
std::optional<json::Value> mintBody(const std::string& label, const std::string& profile) {
    return json::Value{{"label", label}, {"tool_profile", profile}};
}

// Everything a run hands out, in the order it does, as text.
struct RecordingSink {
    // Each callback appends one tagged line to events, so a test can compare a whole run's output,
    // in order, against one vector. The lambdas capture this, so the Sink must not be used after
    // its RecordingSink is gone.
    runs::Sink sink() {
        runs::Sink out;
        // isError inserts " ERR " between profile and text, so error messages and progress
        // messages share one text form but stay distinguishable.
        out.message = [this](const std::string& profile, const std::string& text, bool isError) {
            events.push_back("msg " + profile + (isError ? " ERR " : " ") + text);
        };
        out.failed = [this](const std::string& profile) { events.push_back("failed " + profile); };
        // Only the slugs are kept, in the order received, so "agents a0 a1" pins both the
        // listing's content and its order.
        out.agentsFetched = [this](std::vector<RemoteAgent> agents) {
            std::string slugs;
            for (const auto& agent : agents)
                slugs += " " + agent.slug;
            events.push_back("agents" + slugs);
        };
        // Only the number of doctor records is kept; what the records said is checked through the
        // health-check log line instead.
        out.doctorResults = [this](std::vector<NativeHealthCheck::Record> records) {
            events.push_back("doctor " + std::to_string(records.size()));
        };
        // The installed and uninstalled events carry the final summary shown on the card, again
        // marked with " ERR " when it is an error.
        out.installed = [this](const std::string& profile, const std::string& summary, bool isError) {
            events.push_back("installed " + profile + (isError ? " ERR " : " ") + summary);
        };
        out.uninstalled = [this](const std::string& profile, const std::string& summary, bool isError) {
            events.push_back("uninstalled " + profile + (isError ? " ERR " : " ") + summary);
        };
        return out;
    }
    std::vector<std::string> events;
};

class ToolInstallRunsTest : public ::testing::Test {
protected:
    // The initializers rely on declaration order: sandbox_ is declared before bundle_, so the
    // sandbox home exists when the bundle path is built. HOME and TERVIX_SANDBOX_ROOT point into
    // the sandbox for the test's lifetime and are restored by the scoped variables afterwards.
    ToolInstallRunsTest()
        : bundle_(sandbox_.home() + "/Apps/Tervix Setup.app"),
          bundleRoot_(bundle_),
          home_("HOME", sandbox_.home()),
          root_("TERVIX_SANDBOX_ROOT", sandbox_.root()) {
        // A POST answers 201 with createAnswer_; anything else answers 200 with agentsAnswer_. The
        // answers are read when each request arrives, so a test may change them after
        // construction.
        server_.route(kAgentsPath, [this](const testing::RecordedRequest& request) {
            if (request.method == "POST") return reply(201, createAnswer_);
            return reply(200, agentsAnswer_);
        });
        server_.route(kMintPath, [this](const testing::RecordedRequest&) { return reply(201, mintAnswer_); });
        // Every run gets the fixture server's base URL and the connect key. The first test checks
        // that this key reaches the mint request as the x-tvx-key header.
        connect_ = {server_.baseUrl(), kConnectKey};
        // A fixed computer name makes the mint label predictable. The failed-checks test replaces
        // it with an empty name to see the label fall back to "this machine".
        environment_.computerName = [] { return std::string("Rilo's Mac"); };
        // Counts daemon restarts instead of starting daemons. A full install expects one; every
        // failure case expects zero.
        environment_.installAndStart = [this] { ++daemonRestarts_; };
        // Records which profile asked for checks and returns checks_. Tools that skip the health
        // check leave this list empty.
        environment_.runChecks = [this](std::string_view profile) {
            checkedProfiles_.emplace_back(profile);
            return checks_;
        };
        // The default is seven passing records, so a full install reports "7 total, 0 failed" and
        // "doctor 7".
        checks_.assign(7, record("check", true));
    }

    // The bundle's tvx-hook: the real program, or a script standing in for a broken one.
    void placeHook(const std::string& script = "") const {
        // The run looks for its bundled tvx-hook at this path. The parent folders are created here
        // because some cases remove the whole bundle first.
        const std::string path = bundle_ + "/Contents/Helpers/tvx-hook";
        stdfs::create_directories(stdfs::path(path).parent_path());
        // An empty script means the real program, hard-linked rather than copied. A hard link
        // needs the build tree and the sandbox on the same filesystem.
        if (script.empty()) {
            stdfs::create_hard_link(kRealHook, path);
            return;
        }
        // Otherwise the script text becomes the hook and is made owner-executable so the run can
        // start it. The not-runnable case later strips the execute bit again.
        testing::writeFile(path, script);
        stdfs::permissions(path, stdfs::perms::owner_all);
    }

    // toolForProfile's result is dereferenced unchecked, so profile must name a known tool. The
    // default slug a1 matches the mint route.
    void install(std::string_view profile, const std::string& slug = "a1") {
        runs::runSingleToolInstall(*runs::toolForProfile(profile), slug, connect_, environment_, sink_.sink());
    }

    // Each log line must start with a bracketed prefix ending in "] ". The check records a test
    // failure for any line without it, and the prefix is stripped, so "[…] STEP daemons restarted"
    // compares as "STEP daemons restarted".
    [[nodiscard]] std::vector<std::string> logEntries() const {
        std::vector<std::string> out;
        for (const std::string& line : testing::lines(testing::readFile(sandbox_.installLog()))) {
            const auto close = line.find("] ");
            EXPECT_TRUE(line.starts_with("[") && close != std::string::npos) << line;
            out.push_back(line.substr(close + 2));
        }
        return out;
    }
    // Keeps only progress and error messages. This lets a test see the last message even when an
    // installed or failed event follows it.
    [[nodiscard]] std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& event : sink_.events)
            if (event.starts_with("msg ")) out.push_back(event);
        return out;
    }
    // Reads the profile file back through readAllProfiles and returns the first section with that
    // name, or nullopt when no section has it.
    [[nodiscard]] std::optional<ProfileInfo> section(std::string_view name) const {
        for (ProfileInfo& profile : readAllProfiles())
            if (profile.name == name) return profile;
        return std::nullopt;
    }

    // Declared first, so it is constructed before the members that use its home and root, and
    // destroyed after them.
    AppSandbox sandbox_;
    std::string bundle_;
    // Points bundle lookups at bundle_ for as long as the fixture lives.
    platform::bundle::ScopedBundleRoot bundleRoot_;
    testing::ScopedProcessVariable home_;
    testing::ScopedProcessVariable root_;
    testing::FixtureControlPlane server_;
    // The control plane's scripted answers. Tests overwrite these strings before a run to change
    // what the server says.
    std::string agentsAnswer_ = R"([{"slug":"a1","name":"Alpha","agent_type":"claude-code"}])";
    std::string createAnswer_ = R"({"slug":"a1"})";
    // Built from kHookKey, so the key the server mints and the key tests expect cannot drift
    // apart.
    std::string mintAnswer_ = std::string(R"({"api_key":")") + kHookKey + "\"}";
    runs::ConnectSnapshot connect_;
    runs::Environment environment_;
    RecordingSink sink_;
    // daemonRestarts_ and checkedProfiles_ are written only by the environment callbacks set in
    // the constructor.
    int daemonRestarts_ = 0;
    std::vector<std::string> checkedProfiles_;
    std::vector<NativeHealthCheck::Record> checks_;
};

TEST_F(ToolInstallRunsTest, ClaudeCodeInstallWalksEveryStepAndLeavesAWorkingProfile) {
    placeHook();
    install("claude-code");

    // The event order is the step order: mint, save profile, configure hooks, restart daemons,
    // health check, then the doctor results and, last, the installed summary.
    EXPECT_EQ(sink_.events, (std::vector<std::string>{
                                "msg claude-code Minting hook key for this machine…",
                                "msg claude-code Saving profile…",
                                "msg claude-code Configuring hooks…",
                                "msg claude-code Restarting daemons…",
                                "msg claude-code Running health check…",
                                "doctor 7",
                                "installed claude-code ✓ Installed. Restart Claude Code CLI to activate.",
                            }));
    const auto mints = server_.requestsTo(kMintPath);
    ASSERT_EQ(mints.size(), 1U);
    // The mint label is the computer name followed by the tool's display name in parentheses, and
    // tool_profile is the profile name.
    EXPECT_EQ(json::parse(mints[0].body), mintBody("Rilo's Mac (Claude Code)", "claude-code"));
    EXPECT_EQ(mints[0].header("x-tvx-key"), kConnectKey);

    const auto written = section("claude-code");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->apiKey, kHookKey);
    EXPECT_EQ(written->apiUrl, server_.baseUrl());
    EXPECT_EQ(written->agentSlug, "a1");
    struct stat info {};
    ASSERT_EQ(::stat(sandbox_.configPath().c_str(), &info), 0);
    // The profile file must end up with mode 0600. Masking with 07777 also keeps the setuid,
    // setgid and sticky bits in the comparison.
    EXPECT_EQ(info.st_mode & 07777, 0600);
    const auto settings = TervixHookInstaller::readSettings();
    ASSERT_TRUE(settings);
    const std::string settingsText = json::dumpCompact(*settings);
    // The hook settings must run the hook with the profile named on its command line, and the
    // PreToolUse group must be present.
    EXPECT_NE(settingsText.find("--profile claude-code"), std::string::npos);
    EXPECT_TRUE(settings->at("hooks").contains("PreToolUse")) << "the governance group";
    EXPECT_EQ(daemonRestarts_, 1);
    EXPECT_EQ(checkedProfiles_, std::vector<std::string>{"claude-code"});

    // Both keys appear masked to their last four characters. Seven passing records give "7 total,
    // 0 failed", and the END entry repeats the card's summary.
    EXPECT_EQ(logEntries(), (std::vector<std::string>{
                                "======== INSTALL START (native) tool=claude-code agent=a1 ========",
                                "ENV  bundled tvx-hook present=true",
                                "ENV  connectApiUrl=" + server_.baseUrl() + " connectApiKey=***9876",
                                "STEP mintHookKey returned key=***4321",
                                "STEP wrote profile [claude-code] to " + sandbox_.configPath(),
                                "STEP hook install (claude-code) ok=true",
                                "STEP daemons restarted",
                                "STEP health checks: 7 total, 0 failed",
                                "======== INSTALL END tool=claude-code summary=✓ Installed. Restart Claude Code "
                                "CLI to activate. ========",
                            }));
}

// Only a Boolean false is a failure; the summary then turns into the error colour.
TEST_F(ToolInstallRunsTest, FailedChecksAreCountedOnlyWhenOkIsBooleanFalse) {
    placeHook();
    // There are eight entries, counting the bare array and the object-valued ok. Only b and f
    // carry a Boolean false; the string "false", null, 0, a missing ok, an array and an object do
    // not count, so 2 of 8 fail.
    checks_ = {record("a", true), record("b", false), record("c", "false"), record("d", nullptr),
               record("e", 0),    record("f", false), json::Value::array(), record("g", json::Value::object())};
    // An empty computer name makes the mint label fall back to "this machine", as the body check
    // below shows.
    environment_.computerName = [] { return std::string(); };
    install("claude-cowork");
    ASSERT_FALSE(sink_.events.empty());
    EXPECT_EQ(sink_.events.back(), "installed claude-cowork ERR Installed but 2 issue(s) — see Troubleshoot.");
    // Index 7 is the eighth log entry, the health-check line, counted as in the full install
    // above: start, two ENV lines, mint, profile, hook, daemons, checks.
    EXPECT_EQ(logEntries()[7], "STEP health checks: 8 total, 2 failed");
    EXPECT_EQ(json::parse(server_.requestsTo(kMintPath).at(0).body),
              mintBody("this machine (Claude Cowork)", "claude-cowork"));
}

// Cursor and Copilot are wired by the real tvx-hook; neither runs the health checks.
TEST_F(ToolInstallRunsTest, CursorAndCopilotRunTheRealHookInInstallMode) {
    placeHook();
    const struct {
        const char* profile;
        const char* file;
        const char* summary;
    } cases[] = {
        {"cursor", "/.cursor/hooks.json", "✓ Installed. Restart Cursor to activate."},
        {"copilot", "/.copilot/hooks/tervix.json", "✓ Installed. Restart Copilot to activate."},
    };
    // The sink is cleared for each case but checkedProfiles_ is not, so the empty check after the
    // loop covers both installs.
    for (const auto& c : cases) {
        sink_.events.clear();
        install(c.profile);
        EXPECT_TRUE(stdfs::exists(sandbox_.home() + c.file)) << c.profile;
        EXPECT_EQ(sink_.events.back(), std::string("installed ") + c.profile + " " + c.summary);
        // The last message is the daemon restart: no "Running health check…" message follows it
        // for these tools.
        EXPECT_EQ(messages().back(), std::string("msg ") + c.profile + " Restarting daemons…");
        EXPECT_EQ(section(c.profile)->apiKey, kHookKey);
    }
    EXPECT_TRUE(checkedProfiles_.empty());
    // Wiring these tools must not create the Claude settings file.
    EXPECT_FALSE(stdfs::exists(sandbox_.home() + "/.claude/settings.json"));
}

// Each failure ends the run on its own message, re-enables the button and writes no END entry;
// what earlier steps wrote stays.
TEST_F(ToolInstallRunsTest, FailuresEndTheRunWhereTheyHappen) {
    const struct {
        const char* name;
        // nullptr leaves the bundle out entirely, so no tvx-hook exists when the run starts.
        const char* hookScript;  // "" real hook; nullptr none
        const char* mintAnswer;
        std::chrono::milliseconds hookBound;
        const char* failure;
        bool sectionWritten;
        const char* logged;
    } cases[] = {
        {"hook exits 1", "#!/bin/sh\nexit 1\n", nullptr, 60s,
         "Failed to write Cursor hooks. See /tmp/tervix-install-debug.log.", true,
         "STEP hook install (cursor) ok=false (tvx-hook --install-cursor exited with status 1; why is in its "
         "system-log line \"failed to write ~/.cursor/hooks.json: …\")"},
        {"hook hangs", "#!/bin/sh\nexec sleep 30\n", nullptr, 300ms,
         "Failed to write Cursor hooks. See /tmp/tervix-install-debug.log.", true,
         "runBundledHookInstall(--install-cursor) failed: timed out after 300 ms"},
        {"no bundled hook", nullptr, nullptr, 60s, "Bundled tvx-hook missing — reinstall the App from a fresh DMG.",
         false, "ENV  bundled tvx-hook present=false"},
        {"hook not runnable", "#!/bin/sh\nexit 0\n", nullptr, 60s,
         "Failed to write Cursor hooks. See /tmp/tervix-install-debug.log.", true,
         "runBundledHookInstall(--install-cursor) failed: Permission denied"},
        {"empty key", "", R"({"api_key":""})", 60s,
         "Failed to mint hook key. Check [connect] credentials in Troubleshoot.", false,
         "STEP mintHookKey returned key=***"},
        {"mint refused", "", R"({"detail":"forbidden"})", 60s,
         "Failed to mint hook key. Check [connect] credentials in Troubleshoot.", false,
         "STEP mintHookKey returned key=***"},
    };
    // Each case starts with no bundle, no log and no profile file. mintAnswer_ is only replaced
    // when a case gives one, so the first four cases keep the default key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(bundle_);
        stdfs::remove(sandbox_.installLog());
        stdfs::remove(sandbox_.configPath());
        sink_.events.clear();
        if (c.hookScript) placeHook(c.hookScript);
        // Dropping to owner_read removes the execute bit, so starting the hook fails with
        // "Permission denied".
        if (std::string_view(c.name) == "hook not runnable")
            stdfs::permissions(bundle_ + "/Contents/Helpers/tvx-hook", stdfs::perms::owner_read);
        if (c.mintAnswer) mintAnswer_ = c.mintAnswer;
        // hookBound caps how long the hook may run. The hang case allows 300 ms against a 30 s
        // sleep, so the run reports a timeout.
        environment_.hookBound = c.hookBound;

        install("cursor");

        // Every failure ends with an error message followed by "failed cursor", so the message is
        // the second-to-last event.
        ASSERT_GE(sink_.events.size(), 2U);
        EXPECT_EQ(sink_.events[sink_.events.size() - 2], std::string("msg cursor ERR ") + c.failure);
        EXPECT_EQ(sink_.events.back(), "failed cursor");
        // Hook failures happen after the profile is saved, so the section and its key stay. A
        // missing hook or a failed mint stops the run before anything is saved.
        EXPECT_EQ(stdfs::exists(sandbox_.configPath()), c.sectionWritten);
        if (c.sectionWritten) {
            EXPECT_EQ(section("cursor")->apiKey, kHookKey);
        }
        const auto entries = logEntries();
        EXPECT_NE(std::find(entries.begin(), entries.end(), c.logged), entries.end());
        // No case may log an END entry; only a completed install writes one.
        for (const auto& entry : entries)
            EXPECT_FALSE(entry.starts_with("======== INSTALL END")) << entry;
        EXPECT_EQ(daemonRestarts_, 0);
    }
    // The server's request list is not reset between cases, so this totals all six. Five of them
    // reach the mint; the case without a bundled hook stops at the environment check first.
    EXPECT_EQ(server_.requestsTo(kMintPath).size(), 5U) << "no mint without a bundled hook";
}

// The real tvx-hook says why it could not wire a tool, and the install log, where the card
// points, carries that reason.
TEST_F(ToolInstallRunsTest, AFailedHookInstallLogsTheHooksOwnReason) {
    placeHook();
    const struct {
        const char* profile;
        const char* folder;  // a plain file stands where this folder belongs
        const char* file;
    } cases[] = {{"cursor", "/.cursor", "~/.cursor/hooks.json"},
                 {"copilot", "/.copilot", "~/.copilot/hooks/tervix.json"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        // A plain file where the folder belongs makes the hook's write fail with "Not a
        // directory", and the log entry must quote that reason.
        testing::writeFile(sandbox_.home() + c.folder, "");
        stdfs::remove(sandbox_.installLog());
        install(c.profile);
        // The hook's flag is "--install-" plus the profile name, for example "--install-cursor".
        const std::string flag = std::string("--install-") + c.profile;
        const std::string entry = std::string("STEP hook install (") + c.profile + ") ok=false (tvx-hook " + flag +
                                  " exited with status 1: failed to write " + c.file + ": Not a directory)";
        const auto entries = logEntries();
        // On a mismatch the whole log is printed, to show what was written instead.
        EXPECT_NE(std::find(entries.begin(), entries.end(), entry), entries.end())
            << testing::readFile(sandbox_.installLog());
        EXPECT_EQ(sink_.events.back(), std::string("failed ") + c.profile);
    }
}

// A profile file that cannot be written ends the run before the hooks, which would otherwise run
// without their key; the card and the log say which file and why.
TEST_F(ToolInstallRunsTest, AProfileThatCannotBeWrittenEndsTheRunWithTheFileAndTheReason) {
    placeHook();
    const struct {
        const char* name;
        bool readOnlyFolder;  // else a file stands in the folder's place
        const char* reason;
    } cases[] = {
        {"read-only folder", true, "Permission denied"},
        {"a file in the folder's place", false, "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(sandbox_.configDir());
        stdfs::remove(sandbox_.installLog());
        sink_.events.clear();
        if (c.readOnlyFolder) {
            stdfs::create_directories(sandbox_.configDir());
            // Mode 0500 leaves the folder readable and listable but not writable, so creating the
            // profile file in it fails.
            ASSERT_EQ(::chmod(sandbox_.configDir().c_str(), 0500), 0);
        } else {
            testing::writeFile(sandbox_.configDir(), "");
        }
        {
            // Only the install runs inside this scope; the folder's mode is restored after the
            // scope closes.
            const testing::ScopedFileModesObeyed asAUser;
            install("cursor");
        }
        ::chmod(sandbox_.configDir().c_str(), 0700);

        // The failure names the profile file and the system's reason, for example "Permission
        // denied" for the read-only folder and "Not a directory" when a file stands in its place.
        const std::string failure = "Failed to save profile to " + sandbox_.configPath() + ": " + c.reason +
                                    ". See /tmp/tervix-install-debug.log.";
        // Only the mint and save messages come before the error: no hook, daemon or health-check
        // step runs.
        EXPECT_EQ(sink_.events, (std::vector<std::string>{"msg cursor Minting hook key for this machine…",
                                                          "msg cursor Saving profile…", "msg cursor ERR " + failure,
                                                          "failed cursor"}));
        const auto entries = logEntries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back(),
                  "STEP could not write profile [cursor] to " + sandbox_.configPath() + ": " + c.reason);
        EXPECT_FALSE(stdfs::exists(sandbox_.configPath()));
        // No Cursor hooks file exists afterwards, because the run stopped before the hook step.
        EXPECT_FALSE(stdfs::exists(sandbox_.home() + "/.cursor/hooks.json"));
        EXPECT_EQ(daemonRestarts_, 0);
    }
}

// The card sends the user to the install log, so the entry there names the refused settings
// file and the parser's reason; the file itself is left as it was.
TEST_F(ToolInstallRunsTest, ARefusedClaudeSettingsFileIsNamedWithItsParseErrorInTheLog) {
    placeHook();
    const std::string settings = sandbox_.home() + "/.claude/settings.json";
    const std::string broken = "{\n  \"hooks\": {\n    \"Stop\": [,]\n  }\n}\n";
    testing::writeFile(settings, broken);

    install("claude-code");

    ASSERT_GE(sink_.events.size(), 2U);
    EXPECT_EQ(sink_.events[sink_.events.size() - 2],
              "msg claude-code ERR Failed to write Claude Code hooks. See /tmp/tervix-install-debug.log.");
    const auto entries = logEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), "STEP hook install (claude-code) ok=false (" + settings +
                                  ": parse error at line 3, column 14: syntax error while parsing value - unexpected "
                                  "','; expected '[', '{', or a literal (left untouched))");
    // The refused file must be left byte for byte as it was written.
    EXPECT_EQ(testing::readFile(settings), broken);
}

TEST_F(ToolInstallRunsTest, ACreatedAgentIsListedBeforeTheInstallGoesOn) {
    placeHook();
    // The refreshed listing includes an older agent as well as the new one, and its event must
    // come first, before any install message.
    agentsAnswer_ = R"([{"slug":"a0","name":"Old"},{"slug":"a1","name":"Rilo's Claude Code"}])";
    runs::createAgentAndInstall(*runs::toolForProfile("claude-code"), "Rilo's Claude Code", connect_, environment_,
                                sink_.sink());
    ASSERT_GE(sink_.events.size(), 2U);
    EXPECT_EQ(sink_.events[0], "agents a0 a1");
    EXPECT_EQ(sink_.events.back(), "installed claude-code ✓ Installed. Restart Claude Code CLI to activate.");
    std::vector<testing::RecordedRequest> creates;
    for (const auto& request : server_.requestsTo(kAgentsPath))
        if (request.method == "POST") creates.push_back(request);
    ASSERT_EQ(creates.size(), 1U);
    // The create body carries the name from the dialog and the tool's agent type.
    EXPECT_EQ(json::parse(creates[0].body),
              (json::Value{{"name", "Rilo's Claude Code"}, {"agent_type", "claude-code"}}));
    // The install that follows uses the slug the create call returned.
    EXPECT_EQ(section("claude-code")->agentSlug, "a1");

    sink_.events.clear();
    // An empty slug from the create call counts as a failure: the run reports "Failed to create
    // agent." and stops without any install message.
    createAnswer_ = R"({"slug":""})";
    runs::createAgentAndInstall(*runs::toolForProfile("cursor"), "x", connect_, environment_, sink_.sink());
    EXPECT_EQ(sink_.events, (std::vector<std::string>{"msg cursor ERR Failed to create agent.", "failed cursor"}));
}

TEST(ToolInstallChoices, ButtonDialogAndMaskDecisions) {
    using runs::InstallChoice;
    // chooseInstall returns signInFirst for an empty key, whatever agent is picked. With a key: no
    // pick or an empty pick gives pickAnAgent, "__create__" gives createAgent, and any other slug
    // gives install.
    const struct {
        const char* key;
        std::optional<std::string> picked;
        InstallChoice choice;
    } choices[] = {
        {"", "a1", InstallChoice::signInFirst}, {"k", std::nullopt, InstallChoice::pickAnAgent},
        {"k", "", InstallChoice::pickAnAgent},  {"k", "__create__", InstallChoice::createAgent},
        {"k", "a1", InstallChoice::install},
    };
    for (const auto& c : choices)
        EXPECT_EQ(runs::chooseInstall(c.key, c.picked), c.choice) << c.key << " " << c.picked.value_or("(none)");

    // Dialog names are trimmed of spaces, tabs and newlines. A name that is only whitespace gives
    // nullopt, and so does a false first argument, whatever the text.
    EXPECT_EQ(runs::agentNameFromDialog(true, " \t Rilo's agent\n"), "Rilo's agent");
    EXPECT_EQ(runs::agentNameFromDialog(true, " \n\t "), std::nullopt);
    EXPECT_EQ(runs::agentNameFromDialog(false, "Rilo"), std::nullopt);
    EXPECT_EQ(runs::creatingAgentMessage("Rilo"), "Creating agent \"Rilo\"…");

    // The dialog texts are built from the tool's display name, both in the informative line and in
    // the example placeholder.
    const auto texts = runs::createAgentTexts(*runs::toolForProfile("claude-code"));
    EXPECT_EQ(texts.informative, "Give this agent a name. It'll be linked to Claude Code events from this machine.");
    EXPECT_EQ(texts.placeholder, "e.g. Rilo's Claude Code");

    // Keys too short to hide behind their last four characters show nothing of themselves.
    const std::pair<const char*, const char*> masks[] = {
        {"", "***"}, {"abc", "***"}, {"123456789012", "***"}, {"1234567890123", "***0123"}, {kHookKey, "***4321"}};
    for (const auto& [key, masked] : masks)
        EXPECT_EQ(runs::maskedKey(key), masked) << key;
}

// The three agents of a real supervisor, booted out whichever tool is uninstalled.
class UninstallRunTest : public ToolInstallRunsTest {
protected:
    // launchctl is overridden with the built program for the fixture's lifetime. The bundle gets
    // each daemon's helper as a script that sleeps 60 s, plus its template copied from the source
    // resources.
    UninstallRunTest() : tool_(platform::tools::kLaunchctl, kLaunchctl) {
        stdfs::create_directories(bundle_ + "/Contents/Resources");
        for (const auto* spec : {&PolicyDaemonInstaller::policyDaemonSpec(), &PolicyDaemonInstaller::flowUploaderSpec(),
                                 &PolicyDaemonInstaller::coworkWatcherSpec()}) {
            const std::string helper = bundle_ + "/Contents/Helpers/" + spec->helperName;
            testing::writeFile(helper, "#!/bin/sh\nexec sleep 60\n");
            stdfs::permissions(helper, stdfs::perms::owner_all);
            stdfs::copy_file(kTemplates + "/" + spec->templateName,
                             bundle_ + "/Contents/Resources/" + spec->templateName);
        }
    }
    // Asks launchctl to print gui/<uid>/<label>; exit code 0 means the agent is loaded. The child
    // runs with the sandbox's environment so it sees the sandbox's state.
    [[nodiscard]] bool loaded(std::string_view label) const {
        testing::ChildOptions options;
        options.env = sandbox_.childEnvironment();
        return testing::runChild({kLaunchctl, "print", "gui/" + std::to_string(::getuid()) + "/" + std::string(label)},
                                 options)
                   .exitCode == 0;
    }
    void uninstall(const std::string& profile) { runs::runUninstall(profile, connect_, environment_, sink_.sink()); }
    // Keeps only the bootout entries, so a test can check the three bootouts without the other
    // steps.
    [[nodiscard]] std::vector<std::string> bootouts() const {
        std::vector<std::string> out;
        for (const auto& entry : logEntries())
            if (entry.starts_with("STEP bootout ")) out.push_back(entry);
        return out;
    }

    // Declared last, so the override is destroyed first when the fixture is torn down.
    platform::tools::ScopedToolOverride tool_;
};

// Each tool's uninstall takes our entries out of the file that wires it, leaving other tools'
// entries, clears only its own key and boots out every agent: its card then reads "Not set up".
TEST_F(UninstallRunTest, UninstallStripsOneProfileClearsItsKeyAndBootsOutEveryAgent) {
    placeHook();
    const std::string cursorFile = sandbox_.home() + "/.cursor/hooks.json";
    const std::string copilotFile = sandbox_.home() + "/.copilot/hooks/tervix.json";
    const json::Value otherTool = {{"stop", json::Value::array({{{"command", "other-tool --stop"}}})}};
    // Another tool's entry sits in Cursor's file before the install, so the test can check later
    // that uninstall leaves it in place.
    testing::writeFile(cursorFile, json::dumpCompact({{"hooks", otherTool}, {"version", 1}}));
    install("cursor");
    install("copilot");
    // Claude settings get hooks for both claude-code and cursor, so uninstalling cursor must strip
    // only its own.
    ASSERT_TRUE(TervixHookInstaller::install("claude-code", true));
    ASSERT_TRUE(TervixHookInstaller::install("cursor", true));
    // claude-code gets a section with its own key, which must survive cursor's uninstall.
    ASSERT_TRUE(
        mergeConfig(sandbox_.configPath(), "claude-code", "tvx_other_KEEPKEY0000", "https://other.example", "a9", ""));
    ASSERT_EQ(NativeInstallStatus::detectInstallStatus().configuredProfiles,
              (std::set<std::string>{"claude-code", "copilot", "cursor"}));
    // Starts all three agents under launchctl, and each is asserted loaded before the uninstall
    // runs.
    PolicyDaemonInstaller::installAndStart();
    for (const auto label : runs::kAgentLabels)
        ASSERT_TRUE(loaded(label)) << label;
    stdfs::remove(sandbox_.installLog());
    sink_.events.clear();

    uninstall("cursor");

    EXPECT_EQ(sink_.events,
              (std::vector<std::string>{"msg cursor Uninstalling…", "uninstalled cursor ✓ Uninstalled."}));
    const std::string settings = json::dumpCompact(*TervixHookInstaller::readSettings());
    EXPECT_EQ(settings.find("--profile cursor"), std::string::npos);
    EXPECT_NE(settings.find("--profile claude-code"), std::string::npos);
    // Cursor's file must come back to exactly what it held before the install.
    EXPECT_EQ(json::parseObject(testing::readFile(cursorFile)), (json::Value{{"hooks", otherTool}, {"version", 1}}));
    EXPECT_TRUE(stdfs::exists(copilotFile));
    // Only the api key is cleared; the section and its URL stay.
    EXPECT_EQ(section("cursor")->apiKey, "");
    EXPECT_EQ(section("cursor")->apiUrl, server_.baseUrl());
    EXPECT_EQ(section("claude-code")->apiKey, "tvx_other_KEEPKEY0000");
    for (const auto label : runs::kAgentLabels)
        EXPECT_FALSE(loaded(label)) << label;
    // The step order is: strip settings hooks, remove entries from the tool's own file, clear the
    // key, then boot out each agent in turn.
    EXPECT_EQ(logEntries(), (std::vector<std::string>{
                                "======== UNINSTALL START profile=cursor ========",
                                "STEP stripped hooks for [cursor] ok=true",
                                "STEP removed [cursor] hooks from " + cursorFile + " ok=true",
                                "STEP cleared [cursor] api_key in config",
                                "STEP bootout dev.tervix.policy-daemon exit=0",
                                "STEP bootout dev.tervix.flow-uploader exit=0",
                                "STEP bootout dev.tervix.cowork-watcher exit=0",
                            }));
    InstallStatus status = NativeInstallStatus::detectInstallStatus();
    EXPECT_EQ(status.configuredProfiles, (std::set<std::string>{"claude-code", "copilot"}));
    // With its key cleared and its hooks gone, the cursor card reads notSetUp.
    EXPECT_EQ(toolCardState(*runs::toolForProfile("cursor"), status), CardState::notSetUp);

    // Copilot's file is ours alone and goes whole.
    sink_.events.clear();
    uninstall("copilot");
    EXPECT_EQ(sink_.events.back(), "uninstalled copilot ✓ Uninstalled.");
    EXPECT_FALSE(stdfs::exists(copilotFile));
    // The hooks folder itself is kept; only the file in it goes.
    EXPECT_TRUE(stdfs::exists(sandbox_.home() + "/.copilot/hooks"));
    status = NativeInstallStatus::detectInstallStatus();
    EXPECT_EQ(status.configuredProfiles, std::set<std::string>{"claude-code"});
    EXPECT_EQ(toolCardState(*runs::toolForProfile("copilot"), status), CardState::notSetUp);

    // Nothing of ours or loaded is left: every bootout fails and the run still ends well.
    stdfs::remove(sandbox_.installLog());
    sink_.events.clear();
    uninstall("cursor");
    // Nothing is loaded any more, so launchctl exits 113 for each label. The run still reports
    // success, because bootout exit codes do not fail an uninstall.
    EXPECT_EQ(bootouts(), (std::vector<std::string>{"STEP bootout dev.tervix.policy-daemon exit=113",
                                                    "STEP bootout dev.tervix.flow-uploader exit=113",
                                                    "STEP bootout dev.tervix.cowork-watcher exit=113"}));
    EXPECT_EQ(sink_.events.back(), "uninstalled cursor ✓ Uninstalled.");
}

// A hooks file that cannot be read, or is not a JSON object, may still hold our entries: its
// step fails with the file and the reason, the file stays as it was, and the card says so.
TEST_F(UninstallRunTest, AHooksFileThatCannotBeReadOrParsedIsAFailedStep) {
    placeHook();
    const std::string settingsFile = sandbox_.home() + "/.claude/settings.json";
    const std::string cursorFile = sandbox_.home() + "/.cursor/hooks.json";
    const struct {
        const char* name;
        const char* profile;
        std::string file;
        // nullptr means the file holds real entries written by an install, rather than text from
        // the table.
        const char* content;  // nullptr: our real entries
        mode_t mode;
        std::string error;
    } cases[] = {
        {"settings of mode 0000", "claude-code", settingsFile, nullptr, 0000,
         settingsFile + ": cannot be read: Permission denied (left untouched)"},
        {"settings cut short", "claude-code", settingsFile, "{\"hooks\": {\"Stop\": [", 0600,
         settingsFile + ": parse error at line 1, column 21: syntax error while parsing value - unexpected end of "
                        "input; expected '[', '{', or a literal (left untouched)"},
        {"Cursor's file of mode 0000", "cursor", cursorFile, nullptr, 0000,
         cursorFile + ": cannot be read: Permission denied"},
        {"Cursor's file holding an array", "cursor", cursorFile, "[{\"command\": \"tvx-hook\"}]", 0600,
         cursorFile + ": the top level is a JSON array, not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove(settingsFile);
        stdfs::remove(cursorFile);
        stdfs::remove(sandbox_.installLog());
        sink_.events.clear();
        // Literal content is written as is. Otherwise cursor goes through a full install, and
        // claude-code gets its hooks from the installer directly.
        if (c.content) {
            testing::writeFile(c.file, c.content);
        } else if (std::string_view(c.profile) == "cursor") {
            install("cursor");
        } else {
            ASSERT_TRUE(TervixHookInstaller::install(c.profile, true));
        }
        // before is captured ahead of the mode change, so the final comparison proves the
        // uninstall changed nothing.
        const std::string before = testing::readFile(c.file);
        // Mode 0000 makes the file unreadable inside the scope. The parse cases keep 0600, so only
        // their content is at fault.
        ASSERT_EQ(::chmod(c.file.c_str(), c.mode), 0);
        sink_.events.clear();
        {
            const testing::ScopedFileModesObeyed asAUser;
            uninstall(c.profile);
        }
        // The mode is restored so the file can be read back below.
        ASSERT_EQ(::chmod(c.file.c_str(), 0600), 0);

        const std::string profile(c.profile);
        EXPECT_EQ(sink_.events, (std::vector<std::string>{"msg " + profile + " Uninstalling…",
                                                          "uninstalled " + profile + " ERR Uninstall incomplete: " +
                                                              c.error + ". See /tmp/tervix-install-debug.log."}));
        const auto entries = logEntries();
        // Cursor's failure is reported on the step that removes entries from its own file, and
        // claude-code's on the settings strip step. Only the settings errors end with "(left
        // untouched)".
        const std::string failed =
            profile == "cursor" ? "STEP removed [cursor] hooks from " + cursorFile + " ok=false (" + c.error + ")"
                                : "STEP stripped hooks for [" + profile + "] ok=false (" + c.error + ")";
        EXPECT_NE(std::find(entries.begin(), entries.end(), failed), entries.end()) << failed;
        EXPECT_EQ(testing::readFile(c.file), before);
    }
}

// Read-only ~/.claude, ~/.cursor and ~/.tervix: nothing is removed, and neither the card nor the
// log claims otherwise; the agents are still booted out.
TEST_F(UninstallRunTest, FoldersThatCannotBeWrittenAreReportedWithTheFileAndTheReason) {
    placeHook();
    install("cursor");
    // Cursor entries also go into the Claude settings, so the strip step has something to fail on.
    ASSERT_TRUE(TervixHookInstaller::install("cursor", true));
    const std::string claudeDir = sandbox_.home() + "/.claude";
    const std::string cursorDir = sandbox_.home() + "/.cursor";
    const std::string cursorHooks = testing::readFile(cursorDir + "/hooks.json");
    stdfs::remove(sandbox_.installLog());
    sink_.events.clear();
    // All three folders are read-only during the uninstall, so the settings, Cursor's file and the
    // profile file all fail to be written.
    for (const std::string& folder : {claudeDir, cursorDir, sandbox_.configDir()})
        ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    {
        const testing::ScopedFileModesObeyed asAUser;
        uninstall("cursor");
    }
    for (const std::string& folder : {claudeDir, cursorDir, sandbox_.configDir()})
        ::chmod(folder.c_str(), 0700);

    const std::string settingsFailure = "could not write " + claudeDir + "/settings.json: Permission denied";
    const std::string cursorFailure = "could not write " + cursorDir + "/hooks.json: Permission denied";
    const std::string configFailure = "could not write " + sandbox_.configPath() + ": Permission denied";
    // The three failures are joined with "; " in step order into one card summary.
    EXPECT_EQ(sink_.events, (std::vector<std::string>{
                                "msg cursor Uninstalling…",
                                "uninstalled cursor ERR Uninstall incomplete: " + settingsFailure + "; " +
                                    cursorFailure + "; " + configFailure + ". See /tmp/tervix-install-debug.log.",
                            }));
    const auto entries = logEntries();
    // Seven entries: the start line, three failed steps and three bootouts.
    ASSERT_EQ(entries.size(), 7U);
    EXPECT_EQ(entries[1], "STEP stripped hooks for [cursor] ok=false (" + settingsFailure + ")");
    EXPECT_EQ(entries[2],
              "STEP removed [cursor] hooks from " + cursorDir + "/hooks.json ok=false (" + cursorFailure + ")");
    EXPECT_EQ(entries[3], "STEP could not clear [cursor] api_key: " + configFailure);
    // Only the start of the bootout entry is checked here; its exit code is not.
    EXPECT_TRUE(entries[4].starts_with("STEP bootout dev.tervix.policy-daemon exit=")) << entries[4];
    EXPECT_NE(json::dumpCompact(*TervixHookInstaller::readSettings()).find("--profile cursor"), std::string::npos);
    EXPECT_EQ(testing::readFile(cursorDir + "/hooks.json"), cursorHooks);
    // The hook key stays, because clearing it failed.
    EXPECT_EQ(section("cursor")->apiKey, kHookKey);
}

// Copilot's hooks file in a folder that refuses its removal: still there, so the card and the log
// say it was not removed, and why.
TEST_F(UninstallRunTest, ACopilotHooksFileThatCannotBeRemovedIsAFailedStep) {
    placeHook();
    install("copilot");
    const std::string folder = sandbox_.home() + "/.copilot/hooks";
    const std::string file = folder + "/tervix.json";
    ASSERT_TRUE(stdfs::exists(file));
    stdfs::remove(sandbox_.installLog());
    sink_.events.clear();
    // A read-only folder blocks deleting the file inside it, although the file's own mode allows
    // writing.
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    {
        const testing::ScopedFileModesObeyed asAUser;
        uninstall("copilot");
    }
    ::chmod(folder.c_str(), 0700);

    const std::string failure = "could not remove " + file + ": Permission denied";
    EXPECT_EQ(sink_.events, (std::vector<std::string>{"msg copilot Uninstalling…",
                                                      "uninstalled copilot ERR Uninstall incomplete: " + failure +
                                                          ". See /tmp/tervix-install-debug.log."}));
    const auto entries = logEntries();
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        "STEP removed [copilot] hooks from " + file + " ok=false (" + failure + ")"),
              entries.end());
    EXPECT_TRUE(stdfs::exists(file));
    // The install status still counts copilot as configured, because its hooks file remains.
    EXPECT_TRUE(NativeInstallStatus::detectInstallStatus().configuredProfiles.contains("copilot"));
}

TEST_F(UninstallRunTest, ALaunchctlThatCannotStartOrHangsCountsAsNonZero) {
    // This script sleeps 30 s, far beyond the 200 ms launchctlBound set below.
    const std::string hanging = sandbox_.home() + "/hanging-launchctl";
    testing::writeFile(hanging, "#!/bin/sh\nexec sleep 30\n");
    stdfs::permissions(hanging, stdfs::perms::owner_all);
    const struct {
        std::string program;
        std::string suffix;
    } cases[] = {
        {sandbox_.home() + "/missing-launchctl",
         " exit=-1 (launchctl could not be started: No such file or directory)"},
        {hanging, " exit=-1 (timed out after 200 ms)"},
    };
    environment_.launchctlBound = 200ms;
    for (const auto& c : cases) {
        // This inner override replaces the fixture's launchctl for this case only and is undone
        // when each iteration ends.
        platform::tools::ScopedToolOverride replaced(platform::tools::kLaunchctl, c.program);
        stdfs::remove(sandbox_.installLog());
        uninstall("copilot");
        EXPECT_EQ(bootouts(), (std::vector<std::string>{"STEP bootout dev.tervix.policy-daemon" + c.suffix,
                                                        "STEP bootout dev.tervix.flow-uploader" + c.suffix,
                                                        "STEP bootout dev.tervix.cowork-watcher" + c.suffix}));
        EXPECT_EQ(sink_.events.back(), "uninstalled copilot ✓ Uninstalled.");
    }
}

}  // namespace
}  // namespace tool_install_runs_test
}  // namespace tervix::app
