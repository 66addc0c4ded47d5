// The real Tervix Setup, offscreen and signed in to a fixture control plane: pressing the Claude
// Code card's button runs the whole install, and the hook command it writes into Claude Code's
// settings, run through the shell, opens a run with the key the install minted.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "App/Provisioning/TervixHookInstaller.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Json/Json.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/OffscreenWindowEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/UiProbeClient.h"

namespace tervix::app {
namespace tool_install_program_test {
namespace {

using namespace std::chrono_literals;
using testing::UiProbeClient;
namespace json = platform::json;

// canonical resolves the bundle path once, at static initialization, so both the installer root
// and the program path use the same real path.
const std::string kBundle = std::filesystem::canonical((tervix::testing::binDir() + "/../Tervix Setup.app")).string();
const std::string kProgram = kBundle + "/Contents/MacOS/Tervix Setup";
constexpr const char* kMintPath = "/api/v1/connect/agents/team-cc/create-hook-key/";
constexpr const char* kStartPath = "/api/v1/observe/runs/start/";
constexpr const char* kHookKey = "tvx_hook_FROMTHEWINDOW42";

// Builds a fixture reply with the given status and body.
testing::FixtureReply answer(int status, std::string body) {
    testing::FixtureReply out;
    out.status = status;
    out.body = std::move(body);
    return out;
}

// Matches part of any shown text, where showsText needs the whole text.
bool showsPart(const nlohmann::json& reply, std::string_view part) {
    return !UiProbeClient::textsContaining(reply, part).empty();
}

TEST(ToolInstallProgram, TheCardsButtonInstallsClaudeCodeAndItsHookOpensARunWithTheMintedKey) {
    testing::Sandbox sandbox;
    testing::FixtureControlPlane plane;
    // The agent list offers "team-cc" as a claude-code agent, which is the agent the mint route
    // below expects.
    plane.route("/api/v1/connect/agents/",
                answer(200, R"([{"slug":"team-cc","name":"Team","agent_type":"claude-code"}])"));
    plane.route(kMintPath, answer(201, std::string(R"({"api_key":")") + kHookKey + "\"}"));
    plane.route(kStartPath, answer(201, R"({"run_id":"r-1","workflow_id":"w-1","started_at":""})"));
    plane.route("/api/v1/observe/runs/r-1/steps/", answer(200, "{}"));

    // Set up once before, so its card's one button reads "Reinstall" and the probe can press it.
    {
        const platform::bundle::ScopedBundleRoot root(kBundle);
        // Run with the staged bundle as root, the same root the window application runs from.
        ASSERT_TRUE(TervixHookInstaller::install("claude-code", true));
    }
    std::filesystem::create_directories(sandbox.home() + "/.tervix");
    std::filesystem::create_directories(sandbox.hostPath("/tmp"));
    const std::string config = sandbox.home() + "/.tervix/config";
    // The [claude-code] profile holds an old hook key. The run started at the end must use the
    // freshly minted key instead, which proves the install replaced the old one.
    testing::writeFile(config, "[connect]\napi_key = tvx_connect_WINDOWKEY1\napi_url = " + plane.baseUrl() +
                                   "\nagent_slug = acme\n\n[claude-code]\napi_key = tvx_hook_OLDKEY000001\n"
                                   "api_url = " +
                                   plane.baseUrl() + "\nagent_slug = team-cc\n");
    ::chmod(config.c_str(), 0600);

    const std::string socket = sandbox.home() + "/probe.sock";
    const std::vector<std::string> env = testing::offscreenWindowEnvironment(sandbox, socket);
    const testing::BackgroundProcess setup({kProgram}, sandbox.home(), env);
    ASSERT_TRUE(setup.started());

    UiProbeClient probe(socket);
    ASSERT_TRUE(probe.connect(60s));
    // Selects the Setup tab so the card's "Reinstall" button is among the texts the probe can see
    // and press.
    ASSERT_TRUE(probe.request("select Setup"));
    const auto ready = probe.waitFor(
        "texts", [](const nlohmann::json& reply) { return UiProbeClient::showsText(reply, "Reinstall"); }, 60s);
    ASSERT_TRUE(ready && UiProbeClient::showsText(*ready, "Reinstall")) << (ready ? ready->dump() : "no reply");
    const auto clicked = probe.request("click Reinstall");
    // The probe reports "ok": true only when it found and pressed the button.
    ASSERT_TRUE(clicked && (*clicked)["ok"] == true) << (clicked ? clicked->dump() : "no reply");

    // The health checks may find this sandbox wanting; either ending is a finished install.
    const auto done = probe.waitFor(
        "texts",
        [](const nlohmann::json& reply) {
            // Waits for any ending: success, installed with issues, or failed. The check below
            // then rules out failure.
            return showsPart(reply, "✓ Installed.") || showsPart(reply, "Installed but") || showsPart(reply, "Failed");
        },
        120s);
    ASSERT_TRUE(done);
    EXPECT_TRUE(showsPart(*done, "✓ Installed. Restart Claude Code CLI to activate.") ||
                showsPart(*done, "issue(s) — see Troubleshoot."))
        << done->dump();
    const auto mints = plane.requestsTo(kMintPath);
    ASSERT_EQ(mints.size(), 1U);
    // The mint request carries the connect key from the config file and names the claude-code tool
    // profile.
    EXPECT_EQ(mints[0].header("x-tvx-key"), "tvx_connect_WINDOWKEY1");
    EXPECT_EQ(json::parse(mints[0].body).value_or(json::Value())["tool_profile"], "claude-code");
    const std::string log = testing::readFile(sandbox.hostPath("/tmp/tervix-install-debug.log"));
    // The log shows only the last four characters of the connect key after "***". For
    // tvx_connect_WINDOWKEY1 that is "***KEY1". Neither full key appears anywhere in the log.
    EXPECT_NE(log.find("connectApiKey=***KEY1"), std::string::npos) << log;
    EXPECT_EQ(log.find("tvx_connect_WINDOWKEY1"), std::string::npos) << log;
    EXPECT_EQ(log.find(kHookKey), std::string::npos) << log;

    const auto settings = json::parseObject(testing::readFile(sandbox.home() + "/.claude/settings.json"));
    ASSERT_TRUE(settings);
    // The command comes from the settings the install just wrote, read from the same grouped
    // position as the earlier install wrote it.
    const std::string command = (*settings)["hooks"]["SessionStart"][0]["hooks"][0]["command"];
    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    // Points the hook at the build's platform tools.
    options.env.push_back("TERVIX_PLATFORM_TOOLS=" + tervix::testing::binDir() + "/platform");
    options.input = R"({"hook_event_name":"SessionStart","session_id":"s-window","source":"startup","cwd":"/repo"})";
    options.workingDirectory = sandbox.home();
    const auto ran = testing::runChild({"/bin/sh", "-c", command}, options);
    // The hook runs through the shell with a SessionStart event on standard input and the sandbox
    // home as its working directory.
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    const auto starts = plane.requestsTo(kStartPath);
    ASSERT_EQ(starts.size(), 1U) << command;
    // The run must be opened with the key minted by the window's install, not the old key from the
    // config file.
    EXPECT_EQ(starts[0].header("x-tvx-key"), kHookKey);
}

}  // namespace
}  // namespace tool_install_program_test
}  // namespace tervix::app
