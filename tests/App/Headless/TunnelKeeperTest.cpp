/*
 * Drives a resident TunnelKeeper on the fixture's loop and checks what each 30-second tick does,
 * using the keeper's log lines and the operations recorded on the fixture's timeline. The
 * constructor builds a ProxyManager over the fixture's driver, and resident() makes a keeper
 * resident on that loop. ticks() then advances the loop and returns the events in order, each
 * followed by a "tick" marker, so an expected vector reads as each tick's work and then its
 * marker. The tests cover the pid file, tunnel restarts, the ten-tick agent install,
 * degraded-delivery repair, and handing over to another keeper.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "App/Headless/HeadlessBootstrap.h"
#include "App/Headless/TunnelKeeper.h"
#include "Platform/Process/CurrentProcess.h"
#include "tests/App/Headless/HeadlessFixture.h"

namespace tervix::app {
namespace {

using namespace std::chrono_literals;

// The constructor registers ours() as a transparent proxy on the driver before making the
// ProxyManager, so the manager is built over a driver that already has it.
class TunnelKeeperTest : public HeadlessFixture {
protected:
    TunnelKeeperTest() {
        driver->addTransparentProxy(ours());
        proxy = ProxyManager::make(driver);
    }

    // Each call makes a fresh keeper, which the caller owns. In the looping tests it is dropped at
    // the end of each iteration. Right after this returns, the pid file and the resident log line
    // are already in place, as the first test shows.
    std::unique_ptr<TunnelKeeper> resident() {
        auto keeper = std::make_unique<TunnelKeeper>(proxy, ops);
        keeper->becomeResident(loop);
        return keeper;
    }
    // The tick's events only (its log lines and operations), for `count` ticks of 30 s.
    std::vector<std::string> ticks(int count) {
        // Clearing first means the result holds only this call's events, not those from setup,
        // resident() or an earlier call.
        timeline().clear();
        for (int i = 0; i < count; ++i) {
            loop.runFor(30s);
            // The marker comes after each 30 s step, so tick n's events come before the n-th
            // "tick". For example, ticks(2) with no work returns {"tick","tick"}.
            timeline().add("tick");
        }
        std::vector<std::string> out;
        for (const auto& event : timeline().events())
            if (!event.starts_with("proxy:")) out.push_back(event);
        return out;
    }
    // Host-side path of the keeper pid file inside the sandbox, so tests can read, rewrite or
    // delete it.
    [[nodiscard]] std::string pidFile() const { return sandbox.hostPath(std::string(_keeperPidPath)); }
    // This test process's id: the value a resident keeper writes, and the one it accepts as its
    // own.
    const std::string pid = std::to_string(platform::currentProcessID());
};

TEST_F(TunnelKeeperTest, NamesItselfInKeeperPidAndTicksEveryThirtySeconds) {
    const auto keeper = resident();
    EXPECT_EQ(testing::readFile(pidFile()), pid);
    // Others must not be able to write the pid file.
    EXPECT_EQ(std::filesystem::status(pidFile()).permissions() & std::filesystem::perms::others_write,
              std::filesystem::perms::none);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"tervix: tunnel-keeper resident (pid=" + pid + ") — auto-reconnect on drop"}));
    // 29.9 s is just short of the first tick. The extra 100 ms reaches exactly 30 s, and 60 s more
    // gives three ticks, at 30, 60 and 90 s.
    loop.runFor(29900ms);
    EXPECT_EQ(keeper->ticks(), 0);
    loop.runFor(100ms);
    EXPECT_EQ(keeper->ticks(), 1);
    loop.runFor(60s);
    EXPECT_EQ(keeper->ticks(), 3);
}

TEST_F(TunnelKeeperTest, TickRestartsATunnelThatIsNotActive) {
    driver->setStatus(kTunnelConnected);
    proxy->startExisting();
    ASSERT_TRUE(settle([this] { return proxy->state() == ProxyManager::State::active(); }));
    const int before = driver->startRequests();
    const auto keeper = resident();

    // An active tunnel is left alone: the tick sends no start request.
    loop.runFor(30s);
    EXPECT_EQ(driver->startRequests(), before);

    // The tunnel drops and the next start is set to fail with "stopped", so the keeper's restart
    // attempt shows up on the timeline as that failure.
    driver->deliverStatus(kTunnelDisconnected);
    driver->failStart(std::string("stopped"));
    ASSERT_TRUE(settle([this] { return proxy->state() != ProxyManager::State::active(); }));
    // Cleared so that the has() check below can only match an attempt made by the following tick.
    timeline().clear();
    loop.runFor(30s);
    ASSERT_TRUE(settle([this] { return timeline().has("proxy:startExisting failed: stopped"); }));
}

TEST_F(TunnelKeeperTest, EveryTenthTickInstallsTheAgentsThenImports) {
    const auto keeper = resident();
    const auto events = ticks(20);
    std::vector<std::string> expected;
    for (int tick = 1; tick <= 20; ++tick) {
        // Ticks 10 and 20 run installAgents and then importManagedPreferences before their marker.
        // The other 18 ticks add nothing.
        if (tick % 10 == 0) expected.insert(expected.end(), {"installAgents", "importManagedPreferences"});
        expected.emplace_back("tick");
    }
    EXPECT_EQ(events, expected);
}

// Degraded delivery is repaired at once and then every fourth tick while the file is there;
// the enrolment check only runs on a managed machine.
TEST_F(TunnelKeeperTest, DegradedDeliveryRepairsOnTicksOneFiveAndNine) {
    // The same scenario runs for a managed and an unmanaged machine. managed is set before the
    // keeper is made, so the keeper sees the value for that pass.
    for (const bool isManaged : {true, false}) {
        SCOPED_TRACE(isManaged ? "managed" : "unmanaged");
        managed = isManaged;
        const std::string degraded = sandbox.hostPath(std::string(_uploaderDegradedPath));
        // The degraded file exists before the keeper starts, so the repair already runs on tick 1.
        testing::writeFile(degraded, R"({"reason":"delivery_stall"})");
        const auto keeper = resident();
        std::vector<std::string> repair{
            "log:tervix: uploader flagged degraded delivery — re-syncing credential + "
            "enroll check",
            "importManagedPreferences"};
        if (isManaged) repair.emplace_back("enroll");
        std::vector<std::string> expected;
        for (int tick = 1; tick <= 10; ++tick) {
            // Repair runs on ticks 1, 5 and 9, that is 1 plus a multiple of four. Tick 10 only
            // runs the ten-tick install.
            if (tick == 1 || tick == 5 || tick == 9) expected.insert(expected.end(), repair.begin(), repair.end());
            if (tick == 10) expected.insert(expected.end(), {"installAgents", "importManagedPreferences"});
            expected.emplace_back("tick");
        }
        EXPECT_EQ(ticks(10), expected);
        // The keeper leaves the file in place, so repairs keep recurring while it exists.
        EXPECT_TRUE(std::filesystem::exists(degraded));

        std::filesystem::remove(degraded);
        // After removal, ticks 11 to 14 do nothing, even though tick 13 (1 + 12) would have been a
        // repair tick.
        EXPECT_EQ(ticks(4), (std::vector<std::string>{"tick", "tick", "tick", "tick"}));
    }
}

// Only another keeper's id (or any other text, even none) ends a keeper; a missing file does not.
TEST_F(TunnelKeeperTest, KeeperPidDecidesWhoStays) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: the file is deleted
        // The id quoted in the takeover log line, or none when the keeper should keep running.
        std::optional<std::string> takenOverBy;
    };
    // Whitespace and line ends around our own pid are accepted. Empty or non-numeric content
    // counts as another keeper and is quoted as is.
    const Case cases[] = {
        {"deleted", std::nullopt, std::nullopt},
        {"own pid with a line end", pid + "\n", std::nullopt},
        {"own pid padded", " " + pid + " \r\n", std::nullopt},
        {"another keeper", "123456\n", "123456"},
        {"empty", "", ""},
        {"garbage", "x", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto keeper = resident();
        if (c.content)
            testing::writeFile(pidFile(), *c.content);
        else
            std::filesystem::remove(pidFile());
        // One tick is enough for the keeper to read the file and decide.
        const auto events = ticks(1);
        if (c.takenOverBy) {
            // The takeover line and endProcess:0 both come before the first tick's marker.
            EXPECT_EQ(events, (std::vector<std::string>{
                                  "log:tervix: newer tunnel-keeper (" + *c.takenOverBy + ") took over — exiting",
                                  "endProcess:0", "tick"}));
        } else {
            EXPECT_FALSE(timeline().has("endProcess:0"));
            EXPECT_EQ(keeper->ticks(), 1);
            // Never rewritten by a running keeper.
            EXPECT_EQ(std::filesystem::exists(pidFile()), c.content.has_value());
        }
    }
}

}  // namespace
}  // namespace tervix::app
