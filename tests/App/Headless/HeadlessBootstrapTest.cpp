#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "App/Headless/HeadlessBootstrap.h"
#include "Platform/Process/CurrentProcess.h"
#include "tests/App/Headless/HeadlessFixture.h"

namespace tervix::app {
namespace headless_bootstrap_test {
namespace {

using namespace std::chrono_literals;
using Outcome = HeadlessBootstrap::Outcome;

class HeadlessBootstrapTest : public HeadlessFixture {
protected:
    Outcome run() {
        bootstrap.emplace(ops);
        const Outcome outcome = bootstrap->run();
        keptProxy = bootstrap->_bgProxyKeeper;
        keepResident = bootstrap->_bgKeepResident;
        return outcome;
    }
    // Plays the extension host: every start request of the tunnel connects it.
    void connectOnStart() {
        loop.addRepeatingTimer(500ms, [this] {
            if (driver->startRequests() > connected) {
                connected = driver->startRequests();
                driver->deliverStatus(kTunnelConnected);
            }
        });
    }
    [[nodiscard]] std::string startLine() const {
        return "tervix: background bootstrap starting (pid=" + std::to_string(platform::currentProcessID()) + ")";
    }

    // Where `event` first happened on the timeline (past the end when it never did).
    std::ptrdiff_t position(const std::string& event) {
        const auto events = timeline().events();
        return std::find(events.begin(), events.end(), event) - events.begin();
    }

    std::optional<HeadlessBootstrap> bootstrap;
    std::shared_ptr<ProxyManager> keptProxy;
    bool keepResident = false;
    int connected = 0;
};

TEST_F(HeadlessBootstrapTest, UnmanagedMachineRunsTheCommonStepsWaitsForTheInventoryAndExits) {
    EXPECT_EQ(run(), Outcome::exit);
    EXPECT_EQ(timeline().events(),
              (std::vector<std::string>{"log:" + startLine(), "migrateCredentials", "importManagedPreferences",
                                        "installAgents", "migrateSettings", "syncCatalog", "scanApps", "autoInstall",
                                        "log:tervix: background bootstrap done", "waitForReports:20000"}));
    EXPECT_TRUE(extensions.empty());
    EXPECT_EQ(keptProxy, nullptr);
    EXPECT_FALSE(keepResident);
    EXPECT_FALSE(std::filesystem::exists(sandbox.hostPath("/private/tmp/dev.tervix.setup/keeper.pid")));
}

// Without a proxy configuration the bring-up waits its full 45 s for a tunnel that never comes,
// whatever the enrolment did, and the process exits.
TEST_F(HeadlessBootstrapTest, ManagedWithoutConfigurationEndsTheBringUpAfterItsWaitAndExits) {
    struct Case {
        const char* name;
        bool identityPresent;
        bool enrolmentSucceeds;
        std::vector<std::string> enrolLines;
        const char* enrolled;
    };
    const Case cases[] = {
        {"unenrolled, enrolment succeeds",
         false,
         true,
         {"tervix: managed + unenrolled → direct headless enroll", "tervix: direct enroll result present=true"},
         "true"},
        {"unenrolled, enrolment fails",
         false,
         false,
         {"tervix: managed + unenrolled → direct headless enroll", "tervix: direct enroll result present=false"},
         "false"},
        {"already enrolled", true, true, {}, "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        timeline().clear();
        std::filesystem::remove(sandbox.hostPath(AppDeviceEnrollment::kIdentityPath));
        if (c.identityPresent) writeIdentity();
        managed = true;
        enrolmentSucceeds = c.enrolmentSucceeds;
        const auto start = loop.now();

        EXPECT_EQ(run(), Outcome::exit);

        std::vector<std::string> expected{startLine()};
        expected.insert(expected.end(), c.enrolLines.begin(), c.enrolLines.end());
        expected.insert(expected.end(),
                        {"tervix: mdm-managed proxy config present=false",
                         std::string("tervix: capture bring-up done — proxy active=false enrolled=") + c.enrolled,
                         "tervix: background bootstrap done"});
        EXPECT_EQ(lines(), expected);
        EXPECT_GE(loop.now() - start, 45s);
        EXPECT_LT(loop.now() - start, 46s);
        EXPECT_EQ(timeline().count("enroll"), c.identityPresent ? 0U : 1U);
        EXPECT_TRUE(timeline().has("liveSwap:proxy"));
        EXPECT_TRUE(timeline().has("liveSwap:filter"));
        EXPECT_TRUE(timeline().has("waitForReports:20000"));
        EXPECT_EQ(driver->startRequests(), 0);
        EXPECT_FALSE(keepResident);
        EXPECT_NE(keptProxy, nullptr);
    }
}

TEST_F(HeadlessBootstrapTest, ManagedWithConfigurationStartsTheTunnelAndStaysResident) {
    managed = true;
    writeIdentity();
    driver->addTransparentProxy(ours());
    connectOnStart();
    const auto start = loop.now();

    EXPECT_EQ(run(), Outcome::becomeTunnelKeeper);
    const auto took = loop.now() - start;

    EXPECT_EQ(lines(), (std::vector<std::string>{startLine(), "tervix: mdm-managed proxy config present=true",
                                                 "tervix: capture bring-up done — proxy active=true enrolled=true",
                                                 "tervix: background bootstrap done"}));
    // The start's line is posted from the background queue after the request; the tunnel it
    // asked for may already be up, and the bring-up done, when it reaches the main loop.
    EXPECT_TRUE(
        settle([this] { return timeline().has("proxy:startExisting: tunnel start requested on managed config"); }));
    EXPECT_EQ(driver->startRequests(), 1);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(keepResident);
    EXPECT_EQ(keptProxy, proxy);
    // The extension managers outlive the bring-up: a swap they delayed still has them.
    ASSERT_EQ(extensions.size(), 2u);
    for (const auto& extension : extensions)
        EXPECT_FALSE(extension.expired());
    // A resident process keeps running: its inventory is not waited for here.
    EXPECT_FALSE(timeline().has("waitForReports:20000"));
}

// The proxy extension's first `installed` after a configuration is known starts the tunnel,
// once. A list that loads after the 8 s wait counts for that start but neither for the logged
// line nor for staying resident.
TEST_F(HeadlessBootstrapTest, LateListStartsTheTunnelOnceThroughTheExtensionButDoesNotStay) {
    managed = true;
    writeIdentity();
    driver->addTransparentProxy(ours());
    listDelay = 9s;
    const auto installed = ExtensionManager::State::installed();
    const auto at = [this](std::chrono::milliseconds when, ExtensionManager::State state) {
        loop.postAfter(when, [this, state] {
            timeline().add("ext:" + std::to_string(static_cast<int>(state.kind)));
            extensions.at(0).lock()->stateChanged(state);
        });
    };
    // Before the list is known, an installed extension starts nothing.
    at(8500ms, installed);
    at(12s, ExtensionManager::State::installing());
    at(13s, installed);
    at(14s, installed);

    EXPECT_EQ(run(), Outcome::exit);

    ASSERT_FALSE(extensions.at(0).expired());
    EXPECT_EQ(extensions.at(0).lock()->extensionBundleID(), "dev.tervix.setup.proxymonitor");
    ASSERT_FALSE(extensions.at(1).expired());
    EXPECT_EQ(extensions.at(1).lock()->extensionBundleID(), "dev.tervix.setup.flowmonitor");
    EXPECT_EQ(timeline().count("log:tervix: proxy ext installed + MDM config → starting tunnel (headless)"), 1U);
    EXPECT_LT(position("log:tervix: mdm-managed proxy config present=false"), position("list loaded"));
    EXPECT_LT(position("list loaded"),
              position("log:tervix: proxy ext installed + MDM config → starting tunnel (headless)"));
    // One start from the extension's handler (the manager may re-arm a tunnel that does not come up).
    ASSERT_TRUE(
        settle([this] { return timeline().has("proxy:startExisting: tunnel start requested on managed config"); }));
    EXPECT_EQ(timeline().count("proxy:startExisting: tunnel start requested on managed config"), 1U);
    EXPECT_FALSE(keepResident);
    EXPECT_TRUE(timeline().has("waitForReports:20000"));
}

// The proxy extension's swap stops the tunnel first and restarts it after the new build runs;
// the extra start asked for in between is suppressed by the manager.
TEST_F(HeadlessBootstrapTest, LiveUpgradeWrapsTheProxySwapAndSuppressesTheStartDuringIt) {
    managed = true;
    writeIdentity();
    driver->addTransparentProxy(ours());
    swapProxy = true;
    connectOnStart();

    EXPECT_EQ(run(), Outcome::becomeTunnelKeeper);

    EXPECT_TRUE(timeline().has("proxy:startExisting: suppressed during extension upgrade swap"));
    EXPECT_TRUE(timeline().has("proxy:resumeAfterUpgrade: restarting tunnel after extension swap"));
    EXPECT_EQ(driver->startRequests(), 1);
    EXPECT_EQ(keptProxy->state(), ProxyManager::State::active());
    EXPECT_FALSE(keptProxy->upgradeInProgress());
    EXPECT_LT(position("liveSwap:proxy"), position("liveSwap:filter"));
    EXPECT_LT(position("proxy:startExisting: suppressed during extension upgrade swap"),
              position("proxy:resumeAfterUpgrade: restarting tunnel after extension swap"));
}

}  // namespace
}  // namespace headless_bootstrap_test
}  // namespace tervix::app
