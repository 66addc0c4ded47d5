#include "App/ProxyManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "Platform/NetworkExtension/NEConfigurations.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NamespacedPeers.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {

using namespace std::chrono_literals;
using State = app::ProxyManager::State;

constexpr const char* kHost = "flow.test";

// The manager enables the configuration from this process; the real extension, started
// through the saved configuration, brings the tunnel up, and a manager in another process
// follows the same status.
TEST(ProxyManagerProgram, EnableBringsTheRealTunnelUpForEveryProcess) {
    std::string whyNot;
    const auto ns = testing::NetNamespace::create(whyNot);
    if (!ns) GTEST_SKIP() << "Skipped: " << whyNot;
    testing::Sandbox sandbox;
    testing::TempDir certs;
    ASSERT_TRUE(testing::makeFlowTestCertificates(certs));
    testing::NamespacedTlsServer server(*ns, certs, "10.77.0.1", 443);
    ASSERT_TRUE(server.bound());

    const std::string directory = sandbox.hostPath("/Library/Preferences/dev.tervix.networkextension");
    testing::NamespacedExtension extension(*ns, std::string(TERVIX_BIN_DIR) + "/TervixProxyExtension",
                                           sandbox.childEnvironment());
    ASSERT_TRUE(extension.started());

    platform::RunLoop loop;
    const platform::ScopedMainRunLoop scope(loop);
    const auto manager = app::ProxyManager::make(platform::makeSavedConfigurations(directory));
    ASSERT_TRUE(loop.runUntil([&] { return manager->state() == State::inactive(); }, 10s));
    manager->enable();
    ASSERT_TRUE(loop.runUntil([&] { return manager->state() == State::active(); }, 20s))
        << "state " << static_cast<int>(manager->state().kind) << " " << manager->state().message;

    const auto result = ns->run({"curl", "-sS", "--max-time", "10", "--cacert", certs / "ca.pem", "--resolve",
                                 std::string(kHost) + ":443:10.77.0.1", "https://flow.test/"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "served page");
    EXPECT_EQ(server.requests(), 1);

    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    const auto second = testing::runChild({std::string(TERVIX_BIN_DIR) + "/proxy_manager_harness", "active"}, options);
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_EQ(second.out, "active\n");
}

}  // namespace
}  // namespace tervix
