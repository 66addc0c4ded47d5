/*
 * Two end-to-end tests each start a real extension program inside a network namespace of the
 * test's own and drive the setup application's manager against it through a sandboxed
 * saved-configuration folder. Each manager is made on a RunLoop installed as the main loop by
 * ScopedMainRunLoop, and loop.runUntil pumps that loop until the manager reports the wanted state.
 * Each test first waits for the manager to settle as inactive, then calls enable and checks the
 * extension's reaction, through a served page or through the log store. Either test is skipped
 * when no namespace can be made.
 */
#include "App/Provisioning/FilterManager.h"
#include "App/Provisioning/ProxyManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/NEConfigurations.h"
#include "Platform/Paths/Paths.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NamespacedPeers.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace proxy_manager_test {
namespace {

using namespace std::chrono_literals;
using State = app::ProxyManager::State;

constexpr const char* kHost = "flow.test";

// The manager enables the configuration from this process; the real extension, started
// through the saved configuration, brings the tunnel up, and a manager in another process
// follows the same status.
TEST(ProxyManagerProgram, EnableBringsTheRealTunnelUpForEveryProcess) {
    // create fills whyNot when the namespace cannot be made; the test is then skipped with that
    // reason.
    std::string whyNot;
    const auto ns = testing::NetNamespace::create(whyNot);
    if (!ns) GTEST_SKIP() << "Skipped: " << whyNot;
    testing::Sandbox sandbox;
    testing::TempDir certs;
    ASSERT_TRUE(testing::makeFlowTestCertificates(certs));
    testing::NamespacedTlsServer server(*ns, certs, "10.77.0.1", 443);
    ASSERT_TRUE(server.bound());

    // The saved configurations live in this sandboxed folder, which both the manager and the
    // extension use.
    const std::string directory = sandbox.hostPath("/Library/Preferences/dev.tervix.networkextension");
    testing::NamespacedExtension extension(*ns, tervix::testing::binDir() + "/TervixProxyExtension",
                                           sandbox.childEnvironment());
    ASSERT_TRUE(extension.started());

    platform::RunLoop loop;
    const platform::ScopedMainRunLoop scope(loop);
    const auto manager = app::ProxyManager::make(platform::makeSavedConfigurations(directory));
    // Waiting for inactive first means enable is called once the manager has loaded its saved
    // state.
    ASSERT_TRUE(loop.runUntil([&] { return manager->state() == State::inactive(); }, 10s));
    manager->enable();
    // On failure the state kind is printed as its number, followed by the manager's message.
    ASSERT_TRUE(loop.runUntil([&] { return manager->state() == State::active(); }, 20s))
        << "state " << static_cast<int>(manager->state().kind) << " " << manager->state().message;

    // curl runs inside the namespace with --resolve pinning flow.test to the server's address and
    // trusting the test CA; the page text and a request count of exactly one follow.
    const auto result = ns->run({"curl", "-sS", "--max-time", "10", "--cacert", certs / "ca.pem", "--resolve",
                                 std::string(kHost) + ":443:10.77.0.1", "https://flow.test/"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "served page");
    EXPECT_EQ(server.requests(), 1);

    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    // A second manager in its own process reads the same saved configuration and must print
    // "active".
    const auto second = testing::runChild({tervix::testing::binDir() + "/proxy_manager_harness", "active"}, options);
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_EQ(second.out, "active\n");
}

// The filter program waits for its configuration; the manager's save starts its filter.
TEST(FilterManagerProgram, EnableStartsTheRealFilter) {
    std::string whyNot;
    const auto ns = testing::NetNamespace::create(whyNot);
    if (!ns) GTEST_SKIP() << "Skipped: " << whyNot;
    testing::Sandbox sandbox;
    const std::string directory = sandbox.hostPath("/Library/Preferences/dev.tervix.networkextension");
    // Reads this uid's whole log store file on each call.
    const auto log = [&] { return testing::readFile(platform::logStoreFile(::geteuid())); };
    const auto logHas = [&](const std::string& text) {
        // Checks up to 1000 times, 10 ms apart, so it waits about 10 seconds before giving up.
        for (int i = 0; i < 1000; ++i) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };

    platform::RunLoop loop;
    const platform::ScopedMainRunLoop scope(loop);
    const auto manager = app::FilterManager::make(platform::makeSavedConfigurations(directory));
    ASSERT_TRUE(loop.runUntil([&] { return manager->state() == app::FilterManager::State::inactive(); }, 10s));
    testing::NamespacedExtension extension(*ns, tervix::testing::binDir() + "/TervixFilterExtension",
                                           sandbox.childEnvironment());
    ASSERT_TRUE(extension.started());
    // After a 300 ms grace, the absence of the start line shows the filter program waits while
    // there is no configuration.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log().find("Tervix filter started"), std::string::npos) << "started without a configuration";

    manager->enable();
    ASSERT_TRUE(loop.runUntil([&] { return manager->state() == app::FilterManager::State::active(); }, 10s));
    // Without a packet queue in this environment the filter cannot start, so the test is skipped
    // rather than failed.
    if (log().find("filter driver not ready") != std::string::npos) GTEST_SKIP() << "Skipped: no packet queue";
    EXPECT_TRUE(logHas("Tervix filter started")) << log();
}

}  // namespace
}  // namespace proxy_manager_test
}  // namespace tervix
