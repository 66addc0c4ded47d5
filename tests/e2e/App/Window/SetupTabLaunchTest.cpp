#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/OffscreenWindowEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/UiProbeClient.h"

namespace tervix::app {
namespace setup_tab_launch_test {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = (tervix::testing::binDir() + "/../Tervix Setup.app/Contents/MacOS/Tervix Setup");
const std::string kBundleHook = (tervix::testing::binDir() + "/../Tervix Setup.app/Contents/Helpers/tvx-hook");

// The window application, started offscreen with a signed-in profile file, reads the connect
// state at launch and asks the control plane in it for the tenant's agents with its key.
TEST(SetupTabLaunch, TheLaunchFetchesTheAgentsWithTheStoredConnectKey) {
    testing::Sandbox sandbox;
    testing::FixtureControlPlane plane;
    testing::FixtureReply agents;
    agents.body = R"([{"slug":"a","name":"A"}])";
    plane.route("/api/v1/connect/agents/", agents);
    std::filesystem::create_directories(sandbox.home() + "/.tervix");
    testing::writeFile(sandbox.home() + "/.tervix/config",
                       "[connect]\napi_key = tok-e2e\napi_url = " + plane.baseUrl() + "\nagent_slug = acme\n");
    ::chmod((sandbox.home() + "/.tervix/config").c_str(), 0600);
    const std::string xdg = sandbox.home() + "/xdg";
    for (const char* folder : {"/run", "/data", "/config", "/cache"})
        std::filesystem::create_directories(xdg + folder);
    ::chmod((xdg + "/run").c_str(), 0700);
    std::vector<std::string> env = sandbox.childEnvironment();
    env.insert(env.end(),
               {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + xdg + "/run", "XDG_DATA_HOME=" + xdg + "/data",
                "XDG_CONFIG_HOME=" + xdg + "/config", "XDG_CACHE_HOME=" + xdg + "/cache"});

    testing::BackgroundProcess running({kProgram}, sandbox.home(), env);
    ASSERT_TRUE(running.started());
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (plane.requestsTo("/api/v1/connect/agents/").empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    const auto fetches = plane.requestsTo("/api/v1/connect/agents/");
    ASSERT_FALSE(fetches.empty()) << "the launch never fetched the agents";
    EXPECT_EQ(fetches[0].method, "GET");
    EXPECT_EQ(fetches[0].header("x-tvx-key"), "tok-e2e");
}

// What the launch wires together, read off the window as a user sees it, at a first start and
// at the next one: the legacy connect section is migrated into the Keychain with its tenant
// (agent_slug), which the banner then shows; a Cursor profile that tvx-hook wired shows its card
// connected once the launch's install status arrives; and the pill does not call a doctor run
// that checked no tool all systems go.
TEST(SetupTabLaunch, TheLaunchWiresTheMigratedTenantTheInstallStatusAndThePill) {
    // The tenant is an outside value, isolated from the caption around it.
    constexpr const char* kSignedInToAcme = "Signed in to \u2068acme\u2069.";
    testing::Sandbox sandbox;
    testing::FixtureControlPlane plane;
    testing::FixtureReply agents;
    agents.body = R"([{"slug":"a1","name":"Alpha","agent_type":"mcp"}])";
    plane.route("/api/v1/connect/agents/", agents);
    std::filesystem::create_directories(sandbox.home() + "/.tervix");
    const std::string config = sandbox.home() + "/.tervix/config";
    testing::writeFile(config, "[connect]\napi_key = tvx_connect_LAUNCHKEY1\napi_url = " + plane.baseUrl() +
                                   "\nagent_slug = acme\n\n[cursor]\napi_key = tvx_hook_CURSORKEY0001\napi_url = " +
                                   plane.baseUrl() + "\nagent_slug = a1\n");
    ::chmod(config.c_str(), 0600);
    // Cursor wired as the card's install does it: by the bundle's own tvx-hook.
    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    const auto wired = testing::runChild({kBundleHook, "--install-cursor"}, options);
    ASSERT_EQ(wired.exitCode, 0) << wired.err;

    for (const char* start : {"first", "next"}) {
        SCOPED_TRACE(start);
        const std::string socket = sandbox.home() + "/probe-" + start + ".sock";
        const std::vector<std::string> env = testing::offscreenWindowEnvironment(sandbox, socket);
        const testing::BackgroundProcess running({kProgram}, sandbox.home(), env);
        ASSERT_TRUE(running.started());
        testing::UiProbeClient probe(socket);
        ASSERT_TRUE(probe.connect(60s));
        const auto shown = probe.waitFor(
            "texts",
            [](const nlohmann::json& reply) {
                return !testing::UiProbeClient::textsContaining(reply, kSignedInToAcme).empty() &&
                       testing::UiProbeClient::showsText(reply, "✓ Connected");
            },
            60s);
        ASSERT_TRUE(shown);
        EXPECT_FALSE(testing::UiProbeClient::textsContaining(*shown, kSignedInToAcme).empty()) << *shown;
        // The one connected card is Cursor's: its status sits on the row of its name.
        const auto connected = testing::UiProbeClient::textsContaining(*shown, "✓ Connected");
        const auto cursor = testing::UiProbeClient::textsContaining(*shown, "Cursor");
        ASSERT_EQ(connected.size(), 1U) << *shown;
        ASSERT_FALSE(cursor.empty()) << *shown;
        EXPECT_LE(std::abs(connected[0].value("y", 0) - cursor[0].value("y", 0)), 8) << *shown;
        EXPECT_TRUE(testing::UiProbeClient::textsContaining(*shown, "All systems go").empty()) << *shown;
    }
}

}  // namespace
}  // namespace setup_tab_launch_test
}  // namespace tervix::app
