// The installer run against the staged "Tervix Setup.app": its own launchctl and supervisor load
// the real policy poller, which polls a fixture control plane and is started again when it dies.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "App/Provisioning/PolicyDaemonInstaller.h"
#include "App/SignIn/ProfileFile.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Log/Log.h"
#include "Platform/Tools/ToolTable.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/ScopedProcessVariable.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace launch_agent_test {
namespace {

using namespace std::chrono_literals;
namespace installer = app::PolicyDaemonInstaller;

const std::string kBundle = tervix::testing::binDir() + "/../Tervix Setup.app";
const std::string kLaunchctl = kBundle + "/Contents/Helpers/platform/launchctl";
const std::string kLabel = "dev.tervix.policy-daemon";

TEST(LaunchAgent, ThePollerRunsUnderTheSupervisorAndIsStartedAgainWhenKilled) {
    testing::Sandbox sandbox;
    testing::ScopedProcessVariable home("HOME", sandbox.home());
    testing::ScopedProcessVariable root("TERVIX_SANDBOX_ROOT", sandbox.root());
    platform::bundle::ScopedBundleRoot bundle(kBundle);
    platform::tools::ScopedToolOverride tool(platform::tools::kLaunchctl, kLaunchctl);
    auto log = std::make_shared<platform::CapturingLogSink>();
    platform::setLogSink(log);

    testing::FixtureControlPlane plane;
    testing::FixtureReply policy;
    policy.body = R"({"etag":"v1"})";
    plane.route("/api/tervix/v1/connect/guard-config/", policy);
    plane.route("/api/tervix/v1/guard/effective/", testing::FixtureReply{});
    std::filesystem::create_directories(sandbox.home() + "/.tervix");
    ASSERT_TRUE(
        app::mergeConfig(sandbox.home() + "/.tervix/config", "claude-code", "tvx_K1", plane.baseUrl(), "agent-1", ""));

    installer::installAndStart();
    EXPECT_TRUE(log->contains("launchctl bootstrap → dev.tervix.policy-daemon loaded"));
    // Every helper the staged bundle ships is loaded beside the poller.
    EXPECT_TRUE(log->contains("launchctl bootstrap → dev.tervix.cowork-watcher loaded"));

    const auto print = [&] {
        testing::ChildOptions options;
        options.env = sandbox.childEnvironment();
        return testing::runChild({kLaunchctl, "print", "gui/" + std::to_string(::getuid()) + "/" + kLabel}, options);
    };
    const auto pid = [&]() -> pid_t {
        const auto run = print();
        const auto at = run.out.find("pid = ");
        return run.exitCode == 0 && at != std::string::npos ? std::stoi(run.out.substr(at + 6)) : 0;
    };
    const pid_t first = pid();
    ASSERT_GT(first, 0);
    // The agent found the sandbox's profile through the inherited HOME.
    ASSERT_TRUE(testing::waitFor([&] { return !plane.requestsTo("/api/tervix/v1/guard/effective/").empty(); }, 20s));
    EXPECT_EQ(plane.requestsTo("/api/tervix/v1/connect/guard-config/").at(0).header("X-Tvx-Key"), "tvx_K1");

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    pid_t second = 0;
    EXPECT_TRUE(testing::waitFor(
        [&] {
            second = pid();
            return second > 0 && second != first;
        },
        15s));
    EXPECT_NE(print().out.find("last exit code = 137"), std::string::npos) << print().out;
    const size_t fetched = plane.requestsTo("/api/tervix/v1/guard/effective/").size();
    EXPECT_TRUE(
        testing::waitFor([&] { return plane.requestsTo("/api/tervix/v1/guard/effective/").size() > fetched; }, 20s));

    // Unchanged: the next run only finds the agent loaded and leaves it running.
    log->clear();
    installer::installAndStart();
    EXPECT_TRUE(log->contains("launchctl bootstrap: dev.tervix.policy-daemon already loaded (idempotent)"));
    EXPECT_FALSE(log->contains("launchctl bootout"));
    EXPECT_EQ(pid(), second);
    platform::setLogSink(nullptr);
}

// Run from a folder whose name holds "${HOME}": the supervisor starts the bundle's own program,
// not one at a path with the home folder spliced in.
TEST(LaunchAgent, ABundlePathHoldingAPlaceholderStartsTheBundlesProgram) {
    testing::Sandbox sandbox;
    testing::ScopedProcessVariable home("HOME", sandbox.home());
    testing::ScopedProcessVariable root("TERVIX_SANDBOX_ROOT", sandbox.root());
    const std::string odd = sandbox.root() + "/x${HOME}y/Tervix Setup.app";
    std::filesystem::create_directories(std::filesystem::path(odd).parent_path());
    std::filesystem::create_directory_symlink(std::filesystem::canonical(kBundle), odd);
    platform::bundle::ScopedBundleRoot bundle(odd);
    platform::tools::ScopedToolOverride tool(platform::tools::kLaunchctl, kLaunchctl);

    installer::installAndStart();
    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    const auto print =
        testing::runChild({kLaunchctl, "print", "gui/" + std::to_string(::getuid()) + "/" + kLabel}, options);
    ASSERT_EQ(print.exitCode, 0) << print.err;
    EXPECT_NE(print.out.find("\tprogram = " + odd + "/Contents/Helpers/TervixPolicyDaemon\n"), std::string::npos)
        << print.out;
}

}  // namespace
}  // namespace launch_agent_test
}  // namespace tervix
