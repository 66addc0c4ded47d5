#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"

namespace tervix::app {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = (tervix::testing::binDir() + "/../Tervix Setup.app/Contents/MacOS/Tervix Setup");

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

}  // namespace
}  // namespace tervix::app
