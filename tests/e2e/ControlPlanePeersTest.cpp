#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Hook/ControlPlane/ObserveClient.h"
#include "Platform/Json/Json.h"
#include "Platform/Tools/PlatformUUID.h"
#include "Shared/DeviceIdentity.h"
#include "Shared/HardwareID.h"
#include "tests/support/ActivityEntries.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/RecordingClock.h"
#include "tests/support/StallingServer.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using namespace std::chrono_literals;

// Python's static file server as a control plane nobody here wrote: it serves files for GET
// and answers every POST with 501.
class StaticServerPeer : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string config = www_ / "api/tervix/v1/endpoint/agent-config/index.html";
        testing::writeFile(config, R"({"upload_api_key":"up-static","agent_slug":"static-team","agent_type":"x"})");
        server_ = std::make_unique<testing::BackgroundProcess>(
            std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                     std::to_string(port_)},
            www_.path());
        // Python starts slowly on a loaded machine.
        ASSERT_TRUE(testing::waitForLoopbackPort(port_, std::chrono::seconds(60)));
    }

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

    testing::Sandbox sandbox_;
    testing::TempDir www_;
    int port_ = testing::freeLoopbackPort();
    std::unique_ptr<testing::BackgroundProcess> server_;
};

void enrol(const testing::Sandbox& sandbox, const std::string& apiUrl) {
    const std::string path = sandbox.hostPath(std::string(DeviceIdentity::kIdentityFile));
    testing::writeFile(
        path, platform::json::dumpCompact({{"device_token", "tok"}, {"tenant_slug", "acme"}, {"api_url", apiUrl}}));
    ::chmod(path.c_str(), 0644);
}

TEST_F(StaticServerPeer, AStaticAgentConfigurationAnswersTheDevice) {
    enrol(sandbox_, baseUrl());
    const auto resolved = DeviceIdentity::resolve("claude");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, (DeviceIdentity::Resolved{baseUrl(), "up-static", "static-team", "x"}));
}

TEST_F(StaticServerPeer, APostAnswered501IsTriedThreeTimes) {
    ActivityLog::setComponent(ActivityLog::Component::Hook);
    testing::RecordingClock clock;
    ObserveClient::Options options;
    options.transport.clock = &clock;
    options.hardwareUUID = [] { return std::string(); };
    const ObserveClient observe(TervixHookConfig{baseUrl(), "key", "", "allow"}, options);

    EXPECT_FALSE(observe.recordSteps("run-1", {ObserveStep{"Bash", 0, platform::json::Value::object()}}));
    const auto entries = testing::activityEntries(ActivityLog::Component::Hook);
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry["status"], 501);
        EXPECT_EQ(entry["summary"], "1 step");
        EXPECT_EQ(entry["url"], baseUrl() + "/api/v1/observe/runs/run-1/steps/");
    }
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
}

// The one test with the real limits: a peer that accepts and never answers costs the caller
// no more than the fifteen-second bound (and the two seconds a loaded machine may add).
TEST(DeviceIdentityRealLimits, ASilentControlPlaneReturnsWithinFifteenSeconds) {
    testing::Sandbox sandbox;
    testing::StallingServer silent(testing::StallingServer::Mode::Silent);
    enrol(sandbox, silent.baseUrl());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DeviceIdentity::resolve("claude"));
    EXPECT_LE(std::chrono::steady_clock::now() - start, 15s + 2s);
    EXPECT_EQ(silent.connections(), 1);
}

TEST(RegistryToolStandIn, PrintsTheMachineUuidThatTheHookReads) {
    const auto result =
        testing::runChild({tervix::testing::binDir() + "/platform/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"});
    ASSERT_EQ(result.exitCode, 0);
    const auto uuid = platform::platformUUID();
    ASSERT_TRUE(uuid);
    EXPECT_NE(result.out.find("    \"IOPlatformUUID\" = \"" + *uuid + "\"\n"), std::string::npos) << result.out;

    testing::Sandbox sandbox;
    sandbox.env.set("TERVIX_PLATFORM_TOOLS", tervix::testing::binDir() + "/platform");
    HardwareID::resetForTesting();
    EXPECT_EQ(HardwareID::uuid(), *uuid);
    HardwareID::resetForTesting();
}

}  // namespace
}  // namespace tervix
