// After the Claude Code install run with the staged application's own tvx-hook, the command it
// wrote into Claude Code's settings, run by the shell as Claude Code runs it, starts the real
// hook, which reads the profile the run wrote and opens a run with the minted key.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "App/Tabs/Setup/ToolInstallRuns.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Json/Json.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedProcessVariable.h"

namespace tervix::app {
namespace tool_install_hook_run_test {
namespace {

namespace json = platform::json;
namespace runs = ToolInstallRuns;

// The staged application bundle next to the build's binary directory.
const std::string kStagedBundle = tervix::testing::binDir() + "/../Tervix Setup.app";
// The key the fixture mints. The hook's start request must carry this key, not the connect key.
constexpr const char* kHookKey = "tvx_hook_WHOLEPROGRAM7788";

TEST(ToolInstallHookRun, TheWrittenSessionStartCommandOpensARunWithTheMintedKey) {
    AppSandbox sandbox;
    const testing::ScopedProcessVariable home("HOME", sandbox.home());
    const testing::ScopedProcessVariable root("TERVIX_SANDBOX_ROOT", sandbox.root());
    const std::string staged = std::filesystem::canonical(kStagedBundle).string();
    const platform::bundle::ScopedBundleRoot bundle(staged);
    testing::FixtureControlPlane plane;
    plane.route("/api/v1/connect/agents/team-cc/create-hook-key/",
                reply(201, std::string(R"({"api_key":")") + kHookKey + "\"}"));
    plane.route("/api/v1/observe/runs/start/", reply(201, R"({"run_id":"r-1","workflow_id":"w-1","started_at":""})"));
    plane.route("/api/v1/observe/runs/r-1/steps/", reply(200, "{}"));

    runs::Environment environment;
    // No install or start step runs, and the checks return no records, so nothing can report an
    // issue. This is why the run's summary is exactly the success line.
    environment.installAndStart = [] {};
    environment.runChecks = [](std::string_view) { return std::vector<NativeHealthCheck::Record>{}; };
    std::string summary;
    runs::Sink sink;
    sink.installed = [&](const std::string&, const std::string& text, bool) { summary = text; };
    // The connect key authenticates the mint call for the agent "team-cc", which matches the route
    // above.
    runs::runSingleToolInstall(*runs::toolForProfile("claude-code"), "team-cc", {plane.baseUrl(), "tvx_connect_KEY1"},
                               environment, sink);
    ASSERT_EQ(summary, "✓ Installed. Restart Claude Code CLI to activate.");

    const auto settings = json::parseObject(testing::readFile(sandbox.home() + "/.claude/settings.json"));
    ASSERT_TRUE(settings);
    // Claude Code's grouped shape: SessionStart's first group, then that group's first hook entry.
    const std::string command = (*settings)["hooks"]["SessionStart"][0]["hooks"][0]["command"];
    EXPECT_NE(command.find(staged + "/Contents/Helpers/tvx-hook"), std::string::npos) << command;

    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    // Points the hook at the build's platform tools.
    options.env.push_back("TERVIX_PLATFORM_TOOLS=" + tervix::testing::binDir() + "/platform");
    // Standard input carries a SessionStart event, as Claude Code passes it to the hook.
    options.input = R"({"hook_event_name":"SessionStart","session_id":"s-e2e","source":"startup","cwd":"/repo"})";
    options.workingDirectory = sandbox.home();
    // The command is run through /bin/sh -c, just as Claude Code runs its hook commands.
    const auto ran = testing::runChild({"/bin/sh", "-c", command}, options);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;

    const auto starts = plane.requestsTo("/api/v1/observe/runs/start/");
    // Exactly one run start means the hook opened one run for this session.
    ASSERT_EQ(starts.size(), 1U) << ran.out << ran.err;
    EXPECT_EQ(starts[0].header("x-tvx-key"), kHookKey);
    // The start request's body passes on the session id from the event.
    EXPECT_EQ(json::parse(starts[0].body).value_or(json::Value())["session_id"], "s-e2e");
}

}  // namespace
}  // namespace tool_install_hook_run_test
}  // namespace tervix::app
