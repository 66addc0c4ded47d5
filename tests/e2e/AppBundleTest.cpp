// The staged "Tervix Setup.app": its helpers run from Contents/Helpers, find their stand-in
// tools beside themselves, and read the profile file the setup application writes.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "App/SignIn/ProfileFile.h"
#include "Platform/Json/Json.h"
#include "Platform/Tools/PlatformUUID.h"
#include "Platform/Workspace/Workspace.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace app_bundle_test {
namespace {

using namespace std::chrono_literals;

const std::string kContents = tervix::testing::binDir() + "/../Tervix Setup.app/Contents";
const std::string kHelpers = kContents + "/Helpers";

TEST(AppBundle, StagedHelpersAndSettingsAreInPlace) {
    for (const std::string& path : {kHelpers + "/tvx-hook", kHelpers + "/TervixPolicyDaemon",
                                    kHelpers + "/TervixBrowserBridge", kHelpers + "/platform/ioreg"}) {
        EXPECT_EQ(::access(path.c_str(), X_OK), 0) << path;
    }
    const auto settings = platform::json::parseObject(testing::readFile(kContents + "/Resources/settings.json"));
    ASSERT_TRUE(settings);
    EXPECT_TRUE(platform::json::getString(*settings, "api_url"));
    // The window's header and the uploaded agent version come from the bundle's own version.
    EXPECT_EQ(platform::HostWorkspace().shortVersionString(kContents + "/.."), "1.0");
}

TEST(AppBundle, TheShippedHookWiresItsOwnPathIntoCursor) {
    testing::Sandbox sandbox;
    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    const auto run = testing::runChild({kHelpers + "/tvx-hook", "--install-cursor"}, options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, R"({"installed":true})");
    const auto hooks = platform::json::parseObject(testing::readFile(sandbox.home() + "/.cursor/hooks.json"));
    ASSERT_TRUE(hooks);
    const std::string command = (*hooks)["hooks"]["stop"][0]["command"].get<std::string>();
    EXPECT_NE(command.find(std::filesystem::canonical(kHelpers + "/tvx-hook").string()), std::string::npos) << command;
}

// The poller from the bundle takes the credentials mergeConfig wrote and finds the registry
// tool in Helpers/platform: its effective-settings request carries the machine's UUID.
TEST(AppBundle, ThePollerFromTheBundleReadsTheMergedProfileAndFindsItsTools) {
    testing::Sandbox sandbox;
    testing::FixtureControlPlane plane;
    testing::FixtureReply policy;
    policy.body = R"({"etag":"v1"})";
    plane.route("/api/tervix/v1/connect/guard-config/", policy);
    plane.route("/api/tervix/v1/guard/effective/", testing::FixtureReply{});
    std::filesystem::create_directories(sandbox.home() + "/.tervix");
    ASSERT_TRUE(
        app::mergeConfig(sandbox.home() + "/.tervix/config", "claude-code", "tvx_K1", plane.baseUrl(), "agent-1", ""));

    auto environment = sandbox.childEnvironment();
    environment.push_back("TERVIX_API_KEY=set");  // no device lookup
    testing::BackgroundProcess daemon({kHelpers + "/TervixPolicyDaemon"}, "", environment);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(testing::waitFor([&] { return !plane.requestsTo("/api/tervix/v1/guard/effective/").empty(); }, 20s));
    const auto poll = plane.requestsTo("/api/tervix/v1/connect/guard-config/").at(0);
    EXPECT_EQ(poll.header("X-Tvx-Key"), "tvx_K1");
    EXPECT_EQ(poll.query, "wait=300&agent_slug=agent-1");
    const auto uuid = platform::platformUUID();
    ASSERT_TRUE(uuid);
    EXPECT_EQ(plane.requestsTo("/api/tervix/v1/guard/effective/").at(0).query,
              "agent_slug=agent-1&hardware_uuid=" + *uuid);
}

}  // namespace
}  // namespace app_bundle_test
}  // namespace tervix
