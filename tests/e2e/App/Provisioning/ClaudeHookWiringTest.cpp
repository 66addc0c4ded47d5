/*
 * Drives the hook installer and the auto-install harness end to end inside a sandboxed home. The
 * first test installs hooks under a bundle path full of shell syntax, then runs every command
 * written to settings.json through /bin/sh with a fake hook that records its arguments and input.
 * The second serves agent config from a fixture plane, writes the managed key and device identity,
 * and runs the harness on the staged bundle. It expects the real hook to write a hooks file naming
 * its canonical path.
 */
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "App/Provisioning/TervixHookInstaller.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Json/Json.h"
#include "Shared/DeviceIdentity.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace claude_hook_wiring_test {
namespace {

namespace json = platform::json;
namespace stdfs = std::filesystem;

// Built from binDir with "..", which is why the hook's path is canonicalized before it is searched
// for.
const std::string kStagedBundle = tervix::testing::binDir() + "/../Tervix Setup.app";
const std::string kHarness = tervix::testing::binDir() + "/auto_install_harness";

// Claude Code runs each hook command through the shell with the event on standard input. With
// a bundle whose name holds a blank, a quote and shell syntax, every command must still start
// the bundled hook with exactly the profile arguments, and nothing else may run.
TEST(ClaudeHookWiring, EveryWrittenCommandStartsTheBundledHookThroughTheShell) {
    testing::Sandbox sandbox;
    // A blank, a single quote, $(...) and backticks. If any part reached the shell unquoted, a
    // touch would create a file in the scratch working directory.
    const std::string bundle = sandbox.home() + "/Apps/it's Tervix $(touch injected) `touch also` Setup.app";
    const std::string record = sandbox.home() + "/record";
    const std::string hook = bundle + "/Contents/Helpers/tvx-hook";
    // The fake hook records its argument count, then each argument on its own line, then standard
    // input as it arrives.
    testing::writeFile(hook, "#!/bin/sh\n{ printf '%s\\n' \"$#\" \"$@\"; cat; } > '" + record + "'\n");
    ::chmod(hook.c_str(), 0755);
    const platform::bundle::ScopedBundleRoot root(bundle);
    ASSERT_TRUE(app::TervixHookInstaller::install("claude-code", true));

    const auto settings = json::parseObject(testing::readFile(sandbox.home() + "/.claude/settings.json"));
    ASSERT_TRUE(settings);
    const std::string scratch = sandbox.home() + "/scratch";
    stdfs::create_directories(scratch);
    int commands = 0;
    // Only the first hook of each group is run. A group whose hooks array is empty would make this
    // index invalid.
    for (const auto& [event, groups] : (*settings)["hooks"].items()) {
        for (const auto& group : groups) {
            const std::string command = group["hooks"][0]["command"];
            const std::string input = R"({"hook_event_name":")" + event + R"(","session_id":"s1"})";
            // Cleared first, so a command that never reaches the hook cannot pass on the previous
            // command's record.
            stdfs::remove(record);
            testing::ChildOptions options;
            options.env = sandbox.childEnvironment();
            options.input = input;
            options.workingDirectory = scratch;
            const auto ran = testing::runChild({"/bin/sh", "-c", command}, options);
            EXPECT_EQ(ran.exitCode, 0) << command << ": " << ran.err;
            EXPECT_EQ(ran.err, "");
            // "2" arguments, exactly the profile flag and name, then the event JSON unchanged with
            // no newline added.
            EXPECT_EQ(testing::readFile(record), "2\n--profile\nclaude-code\n" + input) << command;
            ++commands;
        }
    }
    // Ten commands across all events and groups; more or fewer fails.
    EXPECT_EQ(commands, 10);
    EXPECT_TRUE(stdfs::is_empty(scratch)) << "a part of the bundle path ran as a command";
}

// The auto-installer of a managed, enrolled Mac starts the real tvx-hook of the staged bundle,
// which wires Cursor in the user's home.
TEST(ClaudeHookWiring, TheAutoInstallerWiresCursorWithTheRealHook) {
    testing::Sandbox sandbox;
    testing::FixtureControlPlane server;
    // Answers only the query process=Cursor and gives 404 for any other. Three requests are
    // expected in total.
    server.route("/" + std::string(DeviceIdentity::kAgentConfigPath), [](const testing::RecordedRequest& request) {
        testing::FixtureReply reply;
        if (request.query == "process=Cursor")
            reply.body = R"({"upload_api_key":"up-key","agent_slug":"cursor-team"})";
        else
            reply.status = 404;
        return reply;
    });
    testing::writeFile(sandbox.home() + "/Library/Preferences/dev.tervix.setup.proxymonitor.json",
                       R"({"api_key":"tvx_live_MANAGED"})");
    const std::string identity = sandbox.hostPath(std::string(DeviceIdentity::kIdentityFile));
    testing::writeFile(
        identity,
        json::dumpCompact({{"device_token", "dev-token"}, {"tenant_slug", "acme"}, {"api_url", server.baseUrl()}}));
    ::chmod(identity.c_str(), 0644);

    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    const auto ran = testing::runChild({kHarness, kStagedBundle}, options);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    // The hook's JSON answer has no newline and runs straight into the harness's own
    // "reinstalls=0" line, because both write to the same standard output.
    EXPECT_EQ(ran.out, R"({"installed":true})"
                       "reinstalls=0\n")
        << "the hook's answer shares our standard output";

    const std::string cursorFile = sandbox.home() + "/.cursor/hooks.json";
    ASSERT_TRUE(stdfs::exists(cursorFile));
    // canonical resolves the ".." and any symlinks. The hooks file must hold this resolved path.
    const std::string realHook = stdfs::canonical(kStagedBundle + "/Contents/Helpers/tvx-hook").string();
    EXPECT_NE(testing::readFile(cursorFile).find(realHook), std::string::npos);
    EXPECT_EQ(server.requestsTo("/" + std::string(DeviceIdentity::kAgentConfigPath)).size(), 3u);
}

}  // namespace
}  // namespace claude_hook_wiring_test
}  // namespace tervix
