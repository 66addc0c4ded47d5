/*
 * Tests ProxyManager against a scripted configurations driver on a virtual-time run loop. A shared
 * timeline records, in order, each willChange notice, each state change and each log line with a
 * "log:" prefix. Tests drive the manager through enable, startExisting, upgrade stop and resume,
 * and status deliveries. They then check the exact event sequence, the driver's start and stop
 * request counts, observer counts, and the 3-second re-arm after a drop, limited to 6 attempts.
 */
#include "App/Provisioning/ProxyManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/testing/ScriptedConfigurations.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/App/Timeline.h"

namespace tervix::app {
namespace proxy_manager_test {
namespace {

using namespace std::chrono_literals;
using State = ProxyManager::State;
using platform::NETransparentProxyConfiguration;

// These are the connection statuses the tests deliver; an unknown code, 9, is used separately.
constexpr std::int64_t kDisconnected = 1;
constexpr std::int64_t kConnecting = 2;
constexpr std::int64_t kConnected = 3;

// Produces the suffix that state events carry, for example error("No extension.") becomes
// "error(No extension.)".
std::string describe(const State& state) {
    switch (state.kind) {
        case State::Kind::inactive:
            return "inactive";
        case State::Kind::saving:
            return "saving";
        case State::Kind::active:
            return "active";
        case State::Kind::error:
            return "error(" + state.message + ")";
    }
    return "?";
}

// This is the configuration the manager treats as its own. The identifier is left unset, and after
// a save the driver reports it as "1".
NETransparentProxyConfiguration ours() {
    NETransparentProxyConfiguration configuration;
    configuration.protocolConfiguration = platform::NETunnelProviderProtocol{ProxyManager::providerBundleID, "Tervix"};
    configuration.localizedDescription = "Tervix AI Proxy";
    configuration.isEnabled = true;
    return configuration;
}

class ProxyManagerTest : public ::testing::Test {
protected:
    // scope makes loop the main run loop for the test, and log lines reach the timeline through
    // the sink.
    ProxyManagerTest() : scope(loop) { platform::setLogSink(timeline); }
    ~ProxyManagerTest() override {
        manager.reset();
        // Background work still under way holds the manager only weakly; let it end.
        loop.runFor(10ms);
        // The sink is dropped only after the loop has run, so late log lines still land in the
        // timeline.
        platform::setLogSink(nullptr);
    }

    // make() can run more than once per test with a new driver, as the failing-step table does.
    void make() {
        manager = ProxyManager::make(driver);
        manager->observeWillChange([this] { timeline->add("willChange"); });
        manager->stateChanged = [this](const State& state) {
            // A state callback on any thread other than the one running the loop adds "OFF-MAIN",
            // which tests assert never happens.
            if (std::this_thread::get_id() != mainThread) timeline->add("OFF-MAIN");
            timeline->add("state:" + describe(state));
        };
        // The initial load.
        ASSERT_TRUE(waitFor([&] { return timeline->countPrefix("state:") > 0; }));
        // The initial load's events are cleared so each test sees only what it triggered.
        timeline->clear();
    }
    // This runs the loop until done holds or 10 s of virtual time pass, and returns false on
    // timeout.
    bool waitFor(const std::function<bool()>& done) { return loop.runUntil(done, 10s); }
    // Counts are cumulative since the last clear, so times is a running total and not a new count.
    bool waitForEvent(const std::string& event, size_t times = 1) {
        return waitFor([&] { return timeline->count(event) >= times; });
    }
    // Delivers a status and waits until the manager applied it.
    void deliver(std::int64_t status) {
        // The earlier count is taken first, so a repeated status waits for a new log line and not
        // an old one.
        const auto before = timeline->count("log:proxy connection status -> " + std::to_string(status));
        driver->deliverStatus(status);
        ASSERT_TRUE(waitForEvent("log:proxy connection status -> " + std::to_string(status), before + 1));
    }
    // Starts through startExisting on our configuration and waits for the start request.
    void startWanted() {
        const int before = driver->startRequests();
        // Reporting connecting makes startExisting request a start instead of finding the tunnel
        // already connected.
        driver->setStatus(kConnecting);
        manager->startExisting();
        ASSERT_TRUE(waitForEvent("log:startExisting: tunnel start requested on managed config"));
        ASSERT_EQ(driver->startRequests(), before + 1);
    }

    // Virtual time lets runFor jump seconds ahead at once, so re-arm delays are exact and take no
    // wall time.
    platform::RunLoop loop{platform::RunLoop::Clock::virtualTime};
    platform::ScopedMainRunLoop scope;
    const std::thread::id mainThread = std::this_thread::get_id();
    std::shared_ptr<testing::Timeline> timeline = std::make_shared<testing::Timeline>("proxy");
    std::shared_ptr<platform::testing::ScriptedConfigurations> driver =
        std::make_shared<platform::testing::ScriptedConfigurations>();
    std::shared_ptr<ProxyManager> manager;
};

TEST_F(ProxyManagerTest, WithoutAConfigurationStartAndStopFindNothingAndEnableCreatesOurs) {
    make();
    EXPECT_EQ(manager->state(), State::inactive());

    // With no configuration, startExisting goes through saving and back to inactive.
    manager->startExisting();
    ASSERT_TRUE(waitForEvent("state:inactive"));
    EXPECT_EQ(timeline->events(),
              (std::vector<std::string>{"willChange", "state:saving",
                                        "log:startExisting: no transparent-proxy config present yet", "willChange",
                                        "state:inactive"}));

    manager->stopTunnelForUpgrade();
    ASSERT_TRUE(waitForEvent("log:stopTunnelForUpgrade: no proxy config present — nothing to stop"));
    EXPECT_EQ(driver->stopRequests(), 0);
    // Resuming runs the startExisting path again, so its no-config line appears a second time.
    manager->resumeAfterUpgrade();
    ASSERT_TRUE(waitForEvent("log:startExisting: no transparent-proxy config present yet", 2));
    timeline->clear();

    driver->setStatus(kConnecting);
    manager->enable();
    ASSERT_TRUE(waitForEvent("log:proxy connection status -> 2"));
    // The saved configuration is ours with the identifier the driver assigned.
    EXPECT_EQ(driver->transparentProxies(), (std::vector<NETransparentProxyConfiguration>{[] {
                  auto saved = ours();
                  saved.identifier = "1";
                  return saved;
              }()}));
    EXPECT_EQ(driver->startRequests(), 1);
    EXPECT_EQ(
        timeline->events(),
        (std::vector<std::string>{"willChange", "state:saving", "log:Transparent proxy saved + tunnel start requested",
                                  "willChange", "state:saving", "log:proxy connection status -> 2"}));
    deliver(kConnected);
    EXPECT_EQ(manager->state(), State::active());
    // Enable and the initial load share one status observer.
    EXPECT_EQ(driver->observerCount(), 1U);
}

// Enable rewrites the first existing transparent proxy with our protocol, description and enabled
// flag, but keeps its on-demand flag and rules. The second entry is left alone.
TEST_F(ProxyManagerTest, EnableReplacesTheProtocolAndKeepsOnDemand) {
    NETransparentProxyConfiguration managed;
    managed.protocolConfiguration = platform::NETunnelProviderProtocol{"com.example.other", "proxy.example"};
    managed.localizedDescription = "Managed";
    managed.isOnDemandEnabled = true;
    managed.onDemandRules = {R"({"action":"connect"})"};
    driver->addTransparentProxy(managed);
    NETransparentProxyConfiguration second = ours();
    second.localizedDescription = "Second";
    driver->addTransparentProxy(second);
    make();

    manager->enable();
    ASSERT_TRUE(waitForEvent("log:Transparent proxy saved + tunnel start requested"));
    const auto saved = driver->transparentProxies();
    ASSERT_EQ(saved.size(), 2U);
    auto expected = ours();
    expected.identifier = "1";
    expected.isOnDemandEnabled = true;
    expected.onDemandRules = managed.onDemandRules;
    EXPECT_EQ(saved[0], expected);
    EXPECT_EQ(saved[1].localizedDescription, "Second");
}

// When the tunnel is already connected, startExisting moves through saving to active and requests
// no start.
TEST_F(ProxyManagerTest, StartExistingWhileConnectedRequestsNoStart) {
    driver->addTransparentProxy(ours());
    driver->setStatus(kConnected);
    make();
    EXPECT_EQ(manager->state(), State::active());

    manager->startExisting();
    ASSERT_TRUE(waitForEvent("log:startExisting: tunnel already connected"));
    EXPECT_EQ(driver->startRequests(), 0);
    EXPECT_EQ(manager->state(), State::active());
    EXPECT_EQ(timeline->events(), (std::vector<std::string>{"willChange", "state:saving", "willChange", "state:active",
                                                            "log:proxy connection status -> 3",
                                                            "log:startExisting: tunnel already connected"}));
    EXPECT_EQ(driver->mostObservers(), 1U);
}

// Each drop after startExisting schedules a re-arm exactly 3000 ms later, up to six times. For
// example drop 3 logs "attempt 3/6" and one more start; drop 7 gets nothing even 10 s later.
TEST_F(ProxyManagerTest, SixRearmsAfterDropsThenNoneAndConnectedResetsTheCount) {
    driver->addTransparentProxy(ours());
    make();
    startWanted();

    for (int drop = 1; drop <= 7; ++drop) {
        const int before = driver->startRequests();
        deliver(kDisconnected);
        EXPECT_EQ(manager->state(), State::inactive());
        // At 2999 ms, plus a zero-length run for tasks already due, no start has been sent yet;
        // the next 1 ms brings the re-arm.
        loop.runFor(2999ms);
        loop.runFor(0ms);
        EXPECT_EQ(driver->startRequests(), before) << "re-armed early after drop " << drop;
        loop.runFor(1ms);
        if (drop <= 6) {
            EXPECT_EQ(timeline->count("log:tunnel dropped — re-arming (attempt " + std::to_string(drop) + "/6)"), 1U);
            ASSERT_TRUE(waitForEvent("log:tunnel re-armed after drop", static_cast<size_t>(drop)));
            EXPECT_EQ(driver->startRequests(), before + 1);
        } else {
            loop.runFor(10s);
            // A predicate that is never true just runs the loop for 50 ms, so any pending work
            // would show up.
            loop.runUntil([] { return false; }, 50ms);
            EXPECT_EQ(driver->startRequests(), before);
        }
    }
    EXPECT_EQ(timeline->countPrefix("log:tunnel dropped"), 6U);
    EXPECT_EQ(manager->reconnectAttempts(), 6);

    // A connected status resets the count, so drops are re-armed again.
    deliver(kConnected);
    EXPECT_EQ(manager->reconnectAttempts(), 0);
    deliver(kDisconnected);
    // The attempt-1 line appears twice: once from the first drop, and once after the connected
    // status reset the count.
    EXPECT_EQ(timeline->count("log:tunnel dropped — re-arming (attempt 1/6)"), 2U);
    EXPECT_LE(driver->mostObservers(), 1U);
}

// Only startExisting makes a tunnel eligible for re-arm; after enable alone a drop just goes
// inactive.
TEST_F(ProxyManagerTest, ADropAfterEnableAloneIsNotRearmed) {
    make();
    driver->setStatus(kConnecting);
    manager->enable();
    ASSERT_TRUE(waitForEvent("log:Transparent proxy saved + tunnel start requested"));
    ASSERT_TRUE(waitForEvent("log:proxy connection status -> 2"));
    deliver(kDisconnected);
    loop.runFor(10s);
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(manager->state(), State::inactive());
    EXPECT_EQ(driver->startRequests(), 1);
    EXPECT_EQ(timeline->countPrefix("log:tunnel dropped"), 0U);
}

// The drop's re-arm is still pending when the upgrade stop cancels it.
TEST_F(ProxyManagerTest, UpgradeSuppressesStartsAndCancelsAPendingRearmUntilResumed) {
    driver->addTransparentProxy(ours());
    make();
    startWanted();
    deliver(kDisconnected);  // a re-arm is now 3 s away

    manager->stopTunnelForUpgrade();
    ASSERT_TRUE(waitForEvent("log:stopTunnelForUpgrade: tunnel session stopped for extension swap"));
    EXPECT_EQ(driver->stopRequests(), 1);
    loop.runFor(5s);
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(driver->startRequests(), 1);
    EXPECT_EQ(timeline->count("log:tunnel re-armed after drop"), 0U);

    timeline->clear();
    manager->startExisting();
    // During the upgrade, startExisting only logs, and the state stays saving.
    EXPECT_EQ(timeline->events(),
              (std::vector<std::string>{"log:startExisting: suppressed during extension upgrade swap"}));
    EXPECT_EQ(manager->state(), State::saving());
    timeline->clear();

    manager->resumeAfterUpgrade();
    ASSERT_TRUE(waitForEvent("log:startExisting: tunnel start requested on managed config"));
    // Resume logs first and then goes through startExisting, adding the second start request.
    EXPECT_EQ(timeline->events().front(), "log:resumeAfterUpgrade: restarting tunnel after extension swap");
    EXPECT_EQ(driver->startRequests(), 2);
    EXPECT_FALSE(manager->upgradeInProgress());
}

// A failed re-arm is logged once and not retried. The two starts counted are the initial one and
// the failed re-arm; the next drop re-arms normally.
TEST_F(ProxyManagerTest, AFailedRearmLogsOnceAndWaitsForTheNextDrop) {
    driver->addTransparentProxy(ours());
    make();
    startWanted();
    driver->failStart("The extension is not running.");
    deliver(kDisconnected);
    loop.runFor(3s);
    ASSERT_TRUE(waitForEvent("log:re-arm failed: The extension is not running."));
    loop.runFor(30s);
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(timeline->countPrefix("log:re-arm failed"), 1U);
    EXPECT_EQ(manager->state(), State::inactive());
    EXPECT_EQ(driver->startRequests(), 2);

    driver->failStart(std::nullopt);
    deliver(kDisconnected);
    loop.runFor(3s);
    ASSERT_TRUE(waitForEvent("log:tunnel re-armed after drop"));
}

TEST_F(ProxyManagerTest, AStatusOutsideTheKnownCodesIsInactiveWithoutRearm) {
    driver->addTransparentProxy(ours());
    make();
    startWanted();
    deliver(kConnected);
    deliver(9);
    loop.runFor(10s);
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(manager->state(), State::inactive());
    EXPECT_EQ(driver->startRequests(), 1);
    EXPECT_EQ(timeline->countPrefix("log:tunnel dropped"), 0U);
}

// Each case fails one step of enable through a member-function pointer. The expected starts are 0
// when save or reload fails and 1 when the start itself fails, because the request counts even
// though it fails.
TEST_F(ProxyManagerTest, AFailingStepOfEnableEndsInErrorAndRunsNothingAfter) {
    struct Case {
        const char* step;
        void (platform::testing::ScriptedConfigurations::*fail)(std::optional<std::string>);
        NETransparentProxyConfiguration present;
        int starts;
    };
    auto disabled = ours();
    disabled.isEnabled = false;
    for (const auto& c : std::vector<Case>{
             {"save", &platform::testing::ScriptedConfigurations::failSave, ours(), 0},
             {"reload", &platform::testing::ScriptedConfigurations::failReload, ours(), 0},
             {"start", &platform::testing::ScriptedConfigurations::failStart, ours(), 1},
         }) {
        SCOPED_TRACE(c.step);
        // A fresh driver and manager per case keep one case's failures and requests out of the
        // next.
        driver = std::make_shared<platform::testing::ScriptedConfigurations>();
        driver->addTransparentProxy(c.present);
        make();
        ((*driver).*c.fail)(std::string("The ") + c.step + " failed.");
        manager->enable();
        const std::string message = std::string("The ") + c.step + " failed.";
        ASSERT_TRUE(waitForEvent("state:error(" + message + ")"));
        // The state change comes before the failure log line.
        EXPECT_EQ(timeline->events(),
                  (std::vector<std::string>{"willChange", "state:saving", "willChange", "state:error(" + message + ")",
                                            "log:Failed to enable proxy: " + message}));
        EXPECT_EQ(driver->startRequests(), c.starts);
        EXPECT_EQ(driver->observerCount(), 1U);  // from the initial load only
        // The manager is released before the next case replaces the driver it was made with.
        manager.reset();
        timeline->clear();
    }
}

// Either a reload or a start failure ends startExisting in an error carrying the driver's message,
// and every state callback stays on the main thread.
TEST_F(ProxyManagerTest, StartExistingReportsAFailedReloadOrStart) {
    driver->addTransparentProxy(ours());
    make();
    driver->failReload("The configuration was removed.");
    manager->startExisting();
    ASSERT_TRUE(waitForEvent("log:startExisting failed: The configuration was removed."));
    EXPECT_EQ(manager->state(), State::error("The configuration was removed."));
    EXPECT_EQ(driver->startRequests(), 0);

    driver->failReload(std::nullopt);
    driver->failStart("No extension.");
    manager->startExisting();
    ASSERT_TRUE(waitForEvent("log:startExisting failed: No extension."));
    EXPECT_EQ(manager->state(), State::error("No extension."));
    EXPECT_EQ(timeline->count("OFF-MAIN"), 0U);
}

}  // namespace
}  // namespace proxy_manager_test
}  // namespace tervix::app
