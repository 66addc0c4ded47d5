/*
 * Exercises ExtensionManager against a scripted system-extensions driver and a staged app bundle,
 * on a virtual-time run loop that ScopedMainRunLoop installs as the main loop. The fixture routes
 * log lines, the manager's willChange notice and its stateChanged callback into one Timeline.
 * Tests can then assert the exact order of state assignments, log lines and completions. Static
 * queries (build parsing, bundled version, listing queries) are checked against text rows and
 * scripted listing tools. Instance tests drive activate, refreshState and liveSwapIfNewer,
 * including the races between a slow listing and an activation's answer.
 */
#include "App/Provisioning/ExtensionManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Log/Log.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/SystemExtensions/testing/SystemExtensionsTestDriver.h"
#include "Platform/Tools/ToolTable.h"
#include "tests/App/AppTestSupport.h"
#include "tests/App/Timeline.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ExtensionBundleFixture.h"

namespace tervix::app {
namespace extension_manager_test {
namespace {

using namespace std::chrono_literals;
using Outcome = platform::sysext::testing::Outcome;
using State = ExtensionManager::State;

constexpr const char* kProxy = "dev.tervix.setup.proxymonitor";
// Compared verbatim with log entries, so it must match the manager's wording character for
// character.
constexpr const char* kApprovalLine =
    "System extension waiting for user approval in System Settings → General → Login Items & Extensions";

// Error states carry their message into the text, so one timeline entry checks both kind and
// message; "?" is reached only for a kind value outside these four.
std::string describe(const State& state) {
    switch (state.kind) {
        case State::Kind::notInstalled:
            return "notInstalled";
        case State::Kind::installing:
            return "installing";
        case State::Kind::installed:
            return "installed";
        case State::Kind::error:
            return "error(" + state.message + ")";
    }
    return "?";
}

// Members are initialized in declaration order, so sandbox exists before bundle and driver take
// its paths, and loop exists before scope takes it; the log sink is set only in the body, once
// timeline is built.
class ExtensionManagerTest : public ::testing::Test {
protected:
    ExtensionManagerTest()
        : bundle(sandbox.hostPath("/Applications/Tervix Setup.app")),
          driver((tervix::testing::binDir() + "/platform/systemextensionsctl"), sandbox.root(),
                 sandbox.home() + "/driver"),
          scope(loop) {
        platform::setLogSink(timeline);
    }
    // Detaches the sink so log lines from later tests never reach this test's timeline.
    ~ExtensionManagerTest() override { platform::setLogSink(nullptr); }

    // Each state assignment then shows up as the pair "willChange", "state:…", in that order,
    // which the expected event lists rely on.
    std::shared_ptr<ExtensionManager> manager(const char* id = kProxy) {
        auto made = ExtensionManager::make(id);
        made->observeWillChange([this] { timeline->add("willChange"); });
        made->stateChanged = [this](const State& state) { timeline->add("state:" + describe(state)); };
        return made;
    }
    // Records "name:true" or "name:false", so tests can tell which of several completions ran and
    // with what result.
    std::function<void(bool)> completion(const std::string& name = "completion") {
        return [this, name](bool ok) { timeline->add(name + ":" + (ok ? "true" : "false")); };
    }
    // Runs virtual time up to 10s until the event appears; false means it timed out, so callers
    // wrap it in ASSERT_TRUE.
    bool waitFor(const std::string& event) {
        return loop.runUntil([&] { return timeline->has(event); }, 10s);
    }
    // An extension build running as the system lists it.
    void runBuild(const std::string& build) {
        // The installer is not wired to the timeline, so only its log lines land there, and
        // clear() then removes them so the test starts from an empty timeline.
        bundle.stage(kProxy, build);
        auto installer = ExtensionManager::make(kProxy);
        bool done = false;
        installer->activate([&](bool) { done = true; });
        ASSERT_TRUE(loop.runUntil([&] { return done; }, 10s));
        ASSERT_EQ(installer->state(), State::installed());
        timeline->clear();
    }
    // The listing tool replaced by a fixture that prints `text` (after `delay`), then runs `then`.
    void scriptListing(const std::string& text, const std::string& delay = "0", const std::string& then = "") {
        testing::writeFile(sandbox.home() + "/listing.txt", text);
        const std::string script = sandbox.home() + "/listing.sh";
        // The text sits in a file that the script cats, so the listing never passes through shell
        // quoting; delay goes to sleep as is, so fractions such as "0.3" work.
        testing::writeFile(script,
                           "#!/bin/sh\nsleep " + delay + "\ncat '" + sandbox.home() + "/listing.txt'\n" + then + "\n");
        // owner_all makes the script executable for the tool override to run it.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        // emplace first destroys any earlier override, so each call replaces the listing tool
        // rather than stacking on it.
        listing.emplace(platform::tools::kSystemextensionsctl, script);
    }

    AppSandbox sandbox;
    testing::ExtensionBundleFixture bundle;
    platform::sysext::testing::SystemExtensionsTestDriver driver;
    // Virtual time: runFor and the timeouts in runUntil advance a simulated clock, so waits of
    // seconds cost no real time.
    platform::RunLoop loop{platform::RunLoop::Clock::virtualTime};
    platform::ScopedMainRunLoop scope;
    std::shared_ptr<testing::Timeline> timeline = std::make_shared<testing::Timeline>("extension");
    // Empty means the driver's own listing tool is used; reset() ends the override.
    std::optional<platform::tools::ScopedToolOverride> listing;
};

using Events = std::vector<std::string>;

// parseBuild reads the number after the last slash in the parentheses that follow the id at the
// start of the row. Spaces, including no-break spaces, are trimmed, and a sign is accepted. Rows
// are rejected when a trailing letter follows the number, the slash is missing, the parenthesis is
// unclosed, a line break intervenes, the value exceeds int64, or the id differs.
TEST(ExtensionManagerBuilds, ListRowsAndBundleVersions) {
    const std::string id = kProxy;
    struct Row {
        std::string line;
        std::optional<std::int64_t> build;
    };
    const Row rows[] = {
        {"*\t*\tQ7KD2M4PZN\t" + id + " (1.4/57)\tTervixProxyExtension\t[activated enabled]", 57},
        {id + " ( 1.4/ 57 ) [activated enabled]", 57},
        {id + " (1.4/\u00A057\u00A0) [activated enabled]", 57},
        {id + " (2.0/1.4/-3)", -3},
        {id + " (1.4/+58)", 58},
        {id + " (1.4/57a) [activated enabled]", std::nullopt},
        {id + " (57) [activated enabled]", std::nullopt},
        {id + " TervixProxyExtension [activated enabled]", std::nullopt},
        {"(1.4/57) " + id, std::nullopt},
        {id + " (1.4/)", std::nullopt},
        {id + " (1.4/57", std::nullopt},
        {id + " (1.4/\n57)", std::nullopt},
        {id + " (1.4/99999999999999999999)", std::nullopt},
        {"dev.tervix.setup.flowmonitor (1.4/57)", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ExtensionManager::parseBuild(row.line, id), row.build) << row.line;

    AppSandbox sandbox;
    testing::ExtensionBundleFixture bundle(sandbox.hostPath("/Applications/Tervix Setup.app"));
    EXPECT_EQ(ExtensionManager::bundledVersion(id), std::nullopt);  // no Info.plist
    struct Version {
        std::string text;
        std::optional<std::int64_t> build;
    };
    // bundledVersion takes the last non-empty dot-separated part: "1.4." gives 4 and "1..59" gives
    // 59, while "..." and "" have no part and give nothing.
    const Version versions[] = {
        {"57", 57},         {"1.4.57", 57},        {"1.4.", 4},
        {" 58\u00A0", 58},  {"1..59", 59},         {"1.4.x", std::nullopt},
        {"", std::nullopt}, {"...", std::nullopt}, {"1.4.99999999999999999999", std::nullopt},
    };
    for (const auto& version : versions) {
        bundle.stage(id, version.text);
        EXPECT_EQ(ExtensionManager::bundledVersion(id), version.build) << version.text;
    }
    // CFBundleVersion as an <integer> rather than a <string> is refused.
    testing::writeFile(bundle.infoPath(id),
                       "<plist version=\"1.0\"><dict><key>CFBundleVersion</key><integer>57</integer></dict></plist>");
    EXPECT_EQ(ExtensionManager::bundledVersion(id), std::nullopt);  // not text
}

TEST_F(ExtensionManagerTest, ListingQueries) {
    const std::string id = kProxy;
    // Six rows: the first active row has build 5x, rows in other states carry 58 and 56, one row
    // waits for the user, and a different id has build 9.
    scriptListing(
        "2 extension(s)\n\n" + id + " (1.4/5x)\tTervixProxyExtension\t[activated enabled]\n" + id +
        " (1.4/57)\tTervixProxyExtension\t[activated enabled]\n" + id + " (1.4/58)\t\t[staged waiting for restart]\n" +
        id + " (1.4/56)\t\t[terminated waiting to uninstall]\n" + id + " (1.4/x)\t\t[activated waiting for user]\n" +
        "dev.tervix.setup.flowmonitor (1.0/9)\t\t[activated enabled]\n");
    EXPECT_TRUE(ExtensionManager::isActivatedEnabled(id));
    // The first active line decides, even when its build cannot be read.
    EXPECT_EQ(ExtensionManager::activatedVersion(id), std::nullopt);
    // presentBuilds gathers every readable build of the id whatever its state, so 5x and x drop
    // out and flowmonitor's 9 is not counted.
    EXPECT_EQ(ExtensionManager::presentBuilds(id), (std::set<std::int64_t>{56, 57, 58}));
    EXPECT_EQ(ExtensionManager::activatedVersion("dev.tervix.setup.flowmonitor"), 9);

    // "activated waiting for user" counts neither as enabled nor as an activated version.
    scriptListing(id + " (1.4/57)\t\t[activated waiting for user]\n");
    EXPECT_FALSE(ExtensionManager::isActivatedEnabled(id));
    EXPECT_EQ(ExtensionManager::activatedVersion(id), std::nullopt);

    scriptListing(id + " (1.4/57) [activated enabled] \xff\n");  // not UTF-8: no listing
    EXPECT_EQ(ExtensionManager::systemExtensionsList(), std::nullopt);
    EXPECT_FALSE(ExtensionManager::isActivatedEnabled(id));

    // A tool that prints an active listing but never exits is cut off: no listing at all.
    scriptListing(id + " (1.4/57)\t\t[activated enabled]\n", "0", "exec >&-\nexec sleep 60");
    EXPECT_EQ(ExtensionManager::systemExtensionsList(), std::nullopt);

    listing.reset();
    // With the tool gone, every query gives its empty answer rather than failing.
    driver.removeTool();
    EXPECT_EQ(ExtensionManager::systemExtensionsList(), std::nullopt);
    EXPECT_FALSE(ExtensionManager::isActivatedEnabled(id));
    EXPECT_EQ(ExtensionManager::activatedVersion(id), std::nullopt);
    EXPECT_TRUE(ExtensionManager::presentBuilds(id).empty());
}

// A fresh manager stays passive: it keeps no completion and has not run the listing tool.
TEST_F(ExtensionManagerTest, MakeNeedsABundleIdentifierAndStartsIdle) {
    EXPECT_EQ(ExtensionManager::make(""), nullptr);
    auto fresh = ExtensionManager::make(kProxy);
    EXPECT_EQ(fresh->state(), State::notInstalled());
    EXPECT_EQ(fresh->extensionBundleID(), kProxy);
    EXPECT_FALSE(fresh->activationCompletion);
    EXPECT_EQ(driver.listingRuns(), 0);
}

// Every activate opens with willChange, state:installing and the submitted line. A request waiting
// for approval assigns installing a second time, with the approval line. The stored completion
// runs only once approve() lets the request finish, and it is then cleared.
TEST_F(ExtensionManagerTest, DelegateAnswersSetStateThenLogThenComplete) {
    const std::string submitted = std::string("log:Submitted activation request for ") + kProxy;
    const Events start{"willChange", "state:installing", submitted};
    bundle.stage(kProxy, "57");

    // Approval: the completion waits until the user approved.
    auto waiting = manager();
    waiting->activate(completion());
    ASSERT_TRUE(waitFor("log:" + std::string(kApprovalLine)));
    Events expected = start;
    expected.insert(expected.end(), {"willChange", "state:installing", "log:" + std::string(kApprovalLine)});
    EXPECT_EQ(timeline->events(), expected);
    EXPECT_TRUE(waiting->activationCompletion);
    ASSERT_TRUE(driver.approve(kProxy));
    ASSERT_TRUE(waitFor("completion:true"));
    expected.insert(expected.end(),
                    {"willChange", "state:installed", "log:System extension installed", "completion:true"});
    EXPECT_EQ(timeline->events(), expected);
    EXPECT_FALSE(waiting->activationCompletion);

    struct Case {
        const char* what;
        Outcome outcome;
        long raw;
        Events answer;
        State final;
    };
    // waitForRestart keeps the state at installing yet completes with false; an unrecognised raw
    // result logs nothing and maps to error("Unknown result").
    const Case cases[] = {
        {"completed",
         Outcome::install,
         0,
         {"willChange", "state:installed", "log:System extension installed", "completion:true"},
         State::installed()},
        {"after reboot",
         Outcome::waitForRestart,
         0,
         {"willChange", "state:installing", "log:System extension will complete after reboot", "completion:false"},
         State::installing()},
        {"another result",
         Outcome::rawResult,
         3,
         {"willChange", "state:error(Unknown result)", "completion:false"},
         State::error("Unknown result")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        timeline->clear();
        driver.nextOutcome(kProxy, c.outcome, c.raw);
        auto made = manager();
        made->activate(completion());
        ASSERT_TRUE(loop.runUntil(
            [&] { return timeline->count("completion:true") + timeline->count("completion:false") > 0; }, 10s));
        Events all = start;
        all.insert(all.end(), c.answer.begin(), c.answer.end());
        EXPECT_EQ(timeline->events(), all);
        EXPECT_EQ(made->state(), c.final);
    }

    // Failure: the description reaches the state and the error line.
    timeline->clear();
    // Removing the staged extension makes the request fail, and the driver's description appears
    // both in the error state and in the failure log line.
    std::filesystem::remove_all(bundle.extension(kProxy));
    auto failing = manager();
    failing->activate(completion());
    ASSERT_TRUE(waitFor("completion:false"));
    const std::string description =
        std::string("The system extension \"") + kProxy + "\" was not found in the application bundle.";
    Events failed = start;
    failed.insert(failed.end(), {"willChange", "state:error(" + description + ")",
                                 "log:System extension request failed: " + description, "completion:false"});
    EXPECT_EQ(timeline->events(), failed);
}

// The second activate replaces the stored completion, so "first" never runs even though both
// requests install; runFor(0ms) drains queued tasks so a late "first" call would still be caught.
TEST_F(ExtensionManagerTest, ASecondActivateDropsTheFirstCompletion) {
    ASSERT_TRUE(driver.approve(kProxy));
    bundle.stage(kProxy, "57");
    auto made = manager();
    made->activate(completion("first"));
    made->activate(completion("second"));
    ASSERT_TRUE(loop.runUntil([&] { return timeline->count("log:System extension installed") == 2; }, 10s));
    loop.runFor(0ms);
    EXPECT_EQ(timeline->count("first:true") + timeline->count("first:false"), 0u);
    EXPECT_EQ(timeline->count("second:true"), 1u);
}

TEST_F(ExtensionManagerTest, RefreshMovesOnlyBetweenNotInstalledAndInstalled) {
    ASSERT_TRUE(driver.approve(kProxy));
    auto made = manager();
    // The run-count check shows the listing actually ran; the extra 500ms lets its result reach
    // the main loop before the state is inspected.
    const auto refresh = [&] {
        const int before = driver.listingRuns();
        made->refreshState();
        ASSERT_TRUE(loop.runUntil([&] { return driver.listingRuns() > before; }, 10s));
        loop.runUntil([] { return false; }, 500ms);  // the outcome lands on the main loop
    };

    // Not active, an error stays; once active, it gives way to installed.
    bundle.stage(kProxy, "57");
    // Raw result 9 leaves the manager in error while nothing is active, and a refresh leaves that
    // error in place.
    driver.nextOutcome(kProxy, Outcome::rawResult, 9);
    made->activate();
    ASSERT_TRUE(loop.runUntil([&] { return made->state().kind == State::Kind::error; }, 10s));
    refresh();
    EXPECT_EQ(made->state(), State::error("Unknown result"));
    runBuild("57");
    made->activate();  // a request whose answer is not yet in: nothing refreshes
    EXPECT_EQ(made->state(), State::installing());
    const int runs = driver.listingRuns();
    timeline->clear();
    // While a request is pending, refreshState does not even run the listing tool: the run count
    // stays the same after 300ms.
    made->refreshState();
    loop.runUntil([] { return false; }, 300ms);
    EXPECT_EQ(driver.listingRuns(), runs);
    // The activation's own answer arrives meanwhile; then set the error again.
    ASSERT_TRUE(loop.runUntil([&] { return made->state() == State::installed(); }, 10s));
    driver.nextOutcome(kProxy, Outcome::rawResult, 9);
    made->activate();
    ASSERT_TRUE(loop.runUntil([&] { return made->state().kind == State::Kind::error; }, 10s));
    timeline->clear();
    // Once the build is active, a refresh turns the error into installed with exactly one
    // assignment.
    made->refreshState();
    ASSERT_TRUE(loop.runUntil([&] { return made->state() == State::installed(); }, 10s));
    EXPECT_EQ(timeline->events(), (Events{"willChange", "state:installed"}));

    // Installed and no longer active: not installed; installed and active: no assignment.
    timeline->clear();
    refresh();
    EXPECT_TRUE(timeline->events().empty());
    // Without a listing tool the extension counts as not active, so installed falls back to
    // notInstalled.
    driver.removeTool();
    made->refreshState();
    ASSERT_TRUE(loop.runUntil([&] { return made->state() == State::notInstalled(); }, 10s));
}

TEST_F(ExtensionManagerTest, ARefreshFinishingAfterActivateCountsOnlyAnActiveListing) {
    // The listing is delayed 0.3s, so it finishes while the unapproved request is still pending.
    bundle.stage(kProxy, "57");  // not approved: the request keeps waiting
    for (const bool active : {true, false}) {
        SCOPED_TRACE(active);
        scriptListing(std::string(kProxy) + " (1.0/57)\t\t[" +
                          (active ? "activated enabled" : "activated waiting for user") + "]\n",
                      "0.3");
        auto made = manager();
        made->refreshState();
        made->activate();
        EXPECT_EQ(made->state(), State::installing());
        loop.runUntil([] { return false; }, 1500ms);
        // Only an "activated enabled" row moves the pending installing state to installed; a row
        // waiting for the user leaves it unchanged.
        EXPECT_EQ(made->state(), active ? State::installed() : State::installing());
    }
}

// A listing taken before the system answered an activation says what held before it: landing
// after the answer, it changes nothing (a slow listing once took an installed extension back to
// "not installed" for good).
TEST_F(ExtensionManagerTest, AListingTakenBeforeTheActivationsAnswerLeavesTheAnswer) {
    ASSERT_TRUE(driver.approve(kProxy));
    bundle.stage(kProxy, "57");
    const std::string listed = sandbox.home() + "/listed";
    // The empty listing would read as not installed; the marker file is touched only after the
    // listing printed, so the test knows when it has finished.
    scriptListing("", "2", "touch '" + listed + "'");
    auto made = manager();
    made->refreshState();
    made->activate();
    ASSERT_TRUE(waitFor("log:System extension installed"));
    ASSERT_TRUE(loop.runUntil([&] { return std::filesystem::exists(listed); }, 30s));
    loop.runUntil([] { return false; }, 500ms);  // the listing's outcome lands on the main loop
    EXPECT_EQ(made->state(), State::installed());
    EXPECT_EQ(timeline->count("state:notInstalled"), 0u);
}

// No deduplication: repeating the same installing value still sends willChange, the callback and
// the submitted line.
TEST_F(ExtensionManagerTest, StateChangedRunsForEveryAssignmentAfterTheNotice) {
    ASSERT_TRUE(driver.approve(kProxy));
    bundle.stage(kProxy, "57");
    auto made = manager();
    made->activate();
    made->activate();  // installing again: same value, still announced and reported
    EXPECT_EQ(
        timeline->events(),
        (Events{"willChange", "state:installing", std::string("log:Submitted activation request for ") + kProxy,
                "willChange", "state:installing", std::string("log:Submitted activation request for ") + kProxy}));
    ASSERT_TRUE(loop.runUntil([&] { return timeline->count("state:installed") == 2; }, 10s));
}

// MARK: live upgrade

class LiveSwapTest : public ExtensionManagerTest {
protected:
    // "proxy" is the tag in the "upgrade[proxy]:" log prefix; quiesce and resume are recorded so
    // their presence and order can be asserted.
    void liveSwap(const std::shared_ptr<ExtensionManager>& made) {
        made->liveSwapIfNewer(
            "proxy", [this] { timeline->add("quiesce"); }, [this] { timeline->add("resume"); });
    }
    // Advances 500ms with a predicate that never holds, only to let pending tasks run.
    void settle() {
        loop.runUntil([] { return false; }, 500ms);
    }
};

TEST_F(LiveSwapTest, ANewerBundledBuildIsSwappedInAfterFourSeconds) {
    ASSERT_TRUE(driver.approve(kProxy));
    runBuild("57");
    bundle.stage(kProxy, "58");
    auto made = manager();
    liveSwap(made);
    // The comparison log and quiesce happen synchronously inside liveSwapIfNewer, before any time
    // passes.
    EXPECT_EQ(timeline->events(),
              (Events{"log:upgrade[proxy]: activated 57 < bundled 58 — live-swapping (no restart)", "quiesce"}));
    // At 3999ms only those two events exist; one more millisecond submits the activation, pinning
    // the delay to exactly 4000ms.
    loop.runFor(3999ms);
    EXPECT_EQ(timeline->events().size(), 2u);
    loop.runFor(1ms);
    EXPECT_TRUE(timeline->has(std::string("log:Submitted activation request for ") + kProxy));
    ASSERT_TRUE(waitFor("resume"));
    const auto events = timeline->events();
    EXPECT_EQ(
        std::vector<std::string>(events.end() - 3, events.end()),
        (Events{"log:System extension installed", "log:upgrade[proxy]: activation completed — resuming", "resume"}));
    EXPECT_EQ(ExtensionManager::activatedVersion(kProxy), 58);
}

TEST_F(LiveSwapTest, ASwapDeferredToRebootLeavesTheCallerQuiesced) {
    ASSERT_TRUE(driver.approve(kProxy));
    runBuild("57");
    bundle.stage(kProxy, "58");
    // The swap's request will end waiting for restart.
    driver.nextOutcome(kProxy, Outcome::waitForRestart);
    auto made = manager();
    liveSwap(made);
    loop.runFor(4000ms);
    // A deferred swap never calls resume, and the manager stays in installing.
    ASSERT_TRUE(waitFor("log:upgrade[proxy]: activation deferred to reboot — leaving quiesced (no resume)"));
    settle();
    EXPECT_FALSE(timeline->has("resume"));
    EXPECT_EQ(made->state(), State::installing());

    // Nothing activated but the build staged: no re-stacking, no callbacks.
    std::filesystem::remove_all(sandbox.hostPath("/Library/SystemExtensions"));
    ASSERT_TRUE(driver.approve(kProxy));
    driver.nextOutcome(kProxy, Outcome::waitForRestart);
    timeline->clear();
    made->activate();
    ASSERT_TRUE(waitFor("log:System extension will complete after reboot"));
    timeline->clear();
    liveSwap(made);
    loop.runFor(5000ms);
    settle();
    // With 58 already staged and nothing activated, liveSwapIfNewer only logs: no quiesce, no
    // activation and no resume, even after 5s.
    EXPECT_EQ(timeline->events(),
              (Events{"log:upgrade[proxy]: bundled 58 already staged (pending reboot) — no-op, NOT re-stacking"}));
}

// A swap whose request fails or ends without an install swapped nothing: the caller resumes
// on the build that still runs.
TEST_F(LiveSwapTest, ASwapThatFailedResumesTheCaller) {
    ASSERT_TRUE(driver.approve(kProxy));
    runBuild("57");
    bundle.stage(kProxy, "58");
    // Raw result 7 makes the swap's request fail.
    driver.nextOutcome(kProxy, Outcome::rawResult, 7);
    auto made = manager();
    liveSwap(made);
    loop.runFor(4000ms);
    ASSERT_TRUE(waitFor("resume"));
    const auto events = timeline->events();
    EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
              (Events{"log:upgrade[proxy]: activation failed — resuming", "resume"}));
    EXPECT_EQ(made->state(), State::error("Unknown result"));
    EXPECT_EQ(ExtensionManager::activatedVersion(kProxy), 57);
}

TEST_F(LiveSwapTest, SameOrOlderBundledBuildsDoNothing) {
    ASSERT_TRUE(driver.approve(kProxy));
    runBuild("58");
    // Equal (58) and older (57) bundled builds each produce one no-op log line and no quiesce.
    for (const char* bundled : {"58", "57"}) {
        timeline->clear();
        bundle.stage(kProxy, bundled);
        auto made = manager();
        liveSwap(made);
        loop.runFor(5000ms);
        settle();
        EXPECT_EQ(timeline->events(),
                  (Events{"log:upgrade[proxy]: bundled " + std::string(bundled) + " <= activated 58 — no-op"}));
    }
}

TEST_F(LiveSwapTest, WithoutAComparisonItActivatesPlainly) {
    ASSERT_TRUE(driver.approve(kProxy));
    const std::string submitted = std::string("log:Submitted activation request for ") + kProxy;

    // Nothing listed: a fresh install.
    bundle.stage(kProxy, "58");
    auto made = manager();
    liveSwap(made);
    // With no activated or staged build there is nothing to compare, so activation starts at once,
    // without quiesce or the 4s wait.
    EXPECT_EQ(timeline->events(), (Events{std::string("log:upgrade[proxy]: ") + kProxy +
                                              " not activated + not staged — plain activate() (fresh install)",
                                          "willChange", "state:installing", submitted}));
    ASSERT_TRUE(waitFor("log:System extension installed"));

    // The bundled build unreadable while one runs: plain activation as a fallback.
    timeline->clear();
    // An unparsable Info.plist leaves the bundled build unknown; the fallback activation then
    // fails on that same file, as the error state shows.
    testing::writeFile(bundle.infoPath(kProxy), "not a property list");
    liveSwap(made);
    EXPECT_EQ(timeline->events(),
              (Events{"log:upgrade[proxy]: bundled version unknown (activated=58) — plain activate() fallback",
                      "willChange", "state:installing", submitted}));
    ASSERT_TRUE(loop.runUntil(
        [&] {
            return timeline->count("state:error(The property list of the system extension \"" + std::string(kProxy) +
                                   "\" cannot be read.)") == 1;
        },
        10s));
    EXPECT_FALSE(timeline->has("quiesce"));
    EXPECT_FALSE(timeline->has("resume"));
}

TEST_F(LiveSwapTest, AManagerGoneDuringTheWaitResumesAndActivatesNothing) {
    ASSERT_TRUE(driver.approve(kProxy));
    runBuild("57");
    bundle.stage(kProxy, "58");
    auto made = manager();
    liveSwap(made);
    // Dropping the only shown reference during the 4s wait: resume still runs, but no activation
    // follows, and 57 stays active.
    made.reset();
    loop.runFor(4000ms);
    settle();
    EXPECT_EQ(timeline->events(), (Events{"log:upgrade[proxy]: activated 57 < bundled 58 — live-swapping (no restart)",
                                          "quiesce", "resume"}));
    EXPECT_EQ(ExtensionManager::activatedVersion(kProxy), 57);
}

}  // namespace
}  // namespace extension_manager_test
}  // namespace tervix::app
