/*
 * Checks the window's layout helpers and launch logic without showing a window. Shell frames are
 * built bottom-up and compared after toQtFrame flips them to top-down coordinates. The launch
 * sequence runs named recording steps on a virtual-time loop. Queued work sits in RecordingQueue
 * objects until drained, so main-thread order, queued work and timer firings can be told apart.
 * LaunchWork and CapturesLoader get a lambda in place of every dependency.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "App/Tabs/Captures/CapturesLoader.h"
#include "App/Window/LaunchSequence.h"
#include "App/Window/ShellLayout.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/Tools/ToolRunner.h"
#include "tests/support/RecordingQueue.h"

namespace tervix::app {
namespace {

using namespace std::chrono_literals;

using testing::RecordingQueue;

TEST(ShellLayout, HeaderTabsAndPanelsSitWhereTheWindowShowsThem) {
    const int w = kWindowWidth;
    const int h = kWindowHeight;
    struct Case {
        const char* element;
        Frame bottomUp;
        Frame topDown;
    } cases[] = {
        {"logo", shell::logo(w, h), {24, 34, 32, 32}},           {"title", shell::title(w, h), {64, 36, 160, 28}},
        {"subtitle", shell::subtitle(w, h), {64, 66, 360, 14}},  {"version", shell::version(w, h), {464, 48, 72, 16}},
        {"tab 0", shell::tab(0, w, h), {18, 84, 64, 30}},        {"tab 7", shell::tab(7, w, h), {480, 84, 64, 30}},
        {"separator", shell::separator(w, h), {0, 115, 560, 1}}, {"panel", shell::panel(w, h), {0, 120, 560, 620}},
    };
    for (const auto& c : cases) {
        const Frame qt = toQtFrame(c.bottomUp, h);
        // The actual frame is printed so a misplaced element shows where it went.
        EXPECT_EQ(qt, c.topDown) << c.element << " at " << qt.x << "," << qt.y << "," << qt.width << "," << qt.height;
    }
    // The selected tab's 2-point line along its bottom edge lands on window rows 112 and 113.
    const Frame tab = toQtFrame(shell::tab(3, w, h), h);
    // Inside the 30-high tab, a 2-high line at bottom-up y 0 flips to 30 − 0 − 2 = 28. With the
    // tab at top-down y 84, that gives 84 + 28 = 112.
    EXPECT_EQ(tab.y + toQtFrame({0, 0, tab.width, 2}, tab.height).y, 112);
}

TEST(ShellLayout, VersionLabelFallsBackToAQuestionMark) {
    EXPECT_EQ(versionText(std::string("1.0")), "v1.0");
    // An empty version still gets the "v" prefix; only a missing version shows "v?".
    EXPECT_EQ(versionText(std::string()), "v");
    EXPECT_EQ(versionText(std::nullopt), "v?");
}

TEST(ShellLayout, LabelToneFollowsSelectionThenHover) {
    // Selection wins over hover: a selected tab is accent whether hovered or not. Hover only lifts
    // an unselected label from muted to text.
    EXPECT_EQ(labelTone(true, false), LabelTone::accent);
    EXPECT_EQ(labelTone(true, true), LabelTone::accent);
    EXPECT_EQ(labelTone(false, true), LabelTone::text);
    EXPECT_EQ(labelTone(false, false), LabelTone::muted);
}

TEST(ShellLayout, StatusCardGrowsByLineFeedsCountingEmptyPieces) {
    struct Case {
        std::string text;
        int lines;
    } cases[] = {{"", 1}, {"ok", 1}, {"a\nb", 2}, {"a\n", 2}, {"\n\n", 3}, {"a\n\nb\n", 4}};
    // Each line feed adds a line, even around empty pieces: "a\n\nb\n" has three feeds and four
    // lines. A card is 16 per line plus 28 high, and the next card starts 8 below it, so "ok" at y
    // 100 gives 100 + 16 + 28 + 8 = 152.
    for (const auto& c : cases) {
        EXPECT_EQ(statusCardLineCount(c.text), c.lines) << c.text;
        EXPECT_EQ(statusCardHeight(c.text), 16 * c.lines + 28) << c.text;
        EXPECT_EQ(statusCardNextY(100, c.text), 100 + 16 * c.lines + 28 + 8) << c.text;
    }
    // A section header at y 40 puts the next element at 62.
    EXPECT_EQ(sectionHeaderNextY(40), 62);
}

class LaunchSequenceTest : public ::testing::Test {
protected:
    // The virtual clock means the launch timers fire only when runFor moves time forward.
    LaunchSequenceTest() : loop(platform::RunLoop::Clock::virtualTime), scoped(loop) {}

    // Every step records its name; the caller chooses whether the user is signed in.
    LaunchSteps recordingSteps(bool signedIn) {
        // Each step records its name into order when it runs, whether it runs directly or from a
        // drained queue.
        auto step = [this](const char* name) { return [this, name] { order.emplace_back(name); }; };
        LaunchSteps steps;
        steps.migrateLegacyConfig = step("1 migrate");
        steps.startPolicyBridge = step("2 policy bridge");
        steps.startCatalogSyncer = step("3 catalog");
        steps.launchWorkItem = step("4 launch work");
        steps.periodicAppScan = step("5 scan");
        steps.periodicAutoInstall = step("6 auto-install");
        steps.installPolicyDaemon = step("7 daemons");
        steps.migrateSettings = step("8 settings");
        steps.createWindow = step("9 window");
        steps.buildShell = step("10 shell");
        steps.resetInstallStatus = step("11 status");
        steps.loadConnectState = step("12 connect");
        steps.renderSetupTab = step("12 render");
        // isSignedIn is the only step that returns a value; it decides whether step 13 runs.
        steps.isSignedIn = [signedIn] { return signedIn; };
        steps.refreshAgentsList = step("13 agents");
        steps.selectFirstTab = step("14 tab 0");
        steps.showWindow = step("15 show");
        steps.setupMenuBarItem = step("16 status item");
        steps.environmentAndStatus = step("17 environment");
        steps.runDoctorInBackground = step("18 doctor");
        return steps;
    }

    platform::RunLoop loop;
    platform::ScopedMainRunLoop scoped;
    // These queues hold submitted work in items until drain runs it.
    std::shared_ptr<RecordingQueue> utility = std::make_shared<RecordingQueue>("utility");
    std::shared_ptr<RecordingQueue> defaultQueue = std::make_shared<RecordingQueue>("default");
    std::vector<std::string> order;
};

TEST_F(LaunchSequenceTest, MainThreadStepsRunInOrderAndBackgroundWorkGoesToItsQueue) {
    for (const bool signedIn : {true, false}) {
        order.clear();
        utility->items.clear();
        defaultQueue->items.clear();
        // Steps 4 and 17 go to the queues, and 5 and 6 are left to the two returned timers. So
        // none of the four appear in the immediate order.
        auto timers = runLaunchSequence(recordingSteps(signedIn), {utility, defaultQueue});
        std::vector<std::string> expected{"1 migrate", "2 policy bridge", "3 catalog", "7 daemons",      "8 settings",
                                          "9 window",  "10 shell",        "11 status", "12 connect",     "12 render",
                                          "13 agents", "14 tab 0",        "15 show",   "16 status item", "18 doctor"};
        // When signed out, the agents list is not refreshed.
        if (!signedIn) std::erase(expected, "13 agents");
        EXPECT_EQ(order, expected) << "signed in " << signedIn;
        EXPECT_EQ(timers.size(), 2u);

        order.clear();
        // Draining each queue on its own shows where each step went: launch work to utility,
        // environment to default.
        utility->drain();
        EXPECT_EQ(order, std::vector<std::string>{"4 launch work"});
        order.clear();
        defaultQueue->drain();
        EXPECT_EQ(order, std::vector<std::string>{"17 environment"});
    }
}

TEST_F(LaunchSequenceTest, RepeatingTimersOnlyQueueTheirWorkOnTheUtilityQueue) {
    auto timers = runLaunchSequence(recordingSteps(false), {utility, defaultQueue});
    utility->drain();
    defaultQueue->drain();
    order.clear();

    // Auto-install repeats every 1800 s: nothing is queued at 1799 s, and one item is queued at
    // 1800 s.
    loop.runFor(1799s);
    EXPECT_TRUE(utility->items.empty());
    loop.runFor(1s);
    ASSERT_EQ(utility->items.size(), 1u);
    // A firing only queues work; running it is up to the drain.
    EXPECT_TRUE(order.empty()) << "a firing runs nothing on the main thread";
    utility->drain();
    EXPECT_EQ(order, std::vector<std::string>{"6 auto-install"});

    order.clear();
    // Between 1800 s and 21,600 s, auto-install fires at 3600, 5400, … 21,600 s, eleven times,
    // while the scan fires once.
    loop.runFor(21600s - 1800s);  // now at 21,600 s: the scan's first firing and the 12th auto-install
    utility->drain();
    EXPECT_EQ(std::count(order.begin(), order.end(), "5 scan"), 1);
    EXPECT_EQ(std::count(order.begin(), order.end(), "6 auto-install"), 11);
    // Neither timer uses the default queue.
    EXPECT_TRUE(defaultQueue->items.empty());
}

TEST_F(LaunchSequenceTest, ChildrenStartedAfterTheEnvironmentStepSkipTheVersionCheck) {
    auto env = [] {
        // With no arguments, /usr/bin/env prints the environment the child received.
        const auto run = platform::tools::runTool("/usr/bin/env", {}, 10s);
        EXPECT_TRUE(run.started);
        return run.output;
    };
    std::string beforeStep17;
    std::string afterStep17;
    LaunchSteps steps = recordingSteps(false);
    // Step 7 runs on the main thread, before step 17 is drained from the default queue, so it sees
    // the environment as it was before the change.
    steps.installPolicyDaemon = [&] { beforeStep17 = env(); };
    steps.environmentAndStatus = [&] {
        skipVersionCheckInChildren();
        afterStep17 = env();
    };
    auto timers = runLaunchSequence(steps, {utility, defaultQueue});
    defaultQueue->drain();
    EXPECT_EQ(beforeStep17.find("TVX_SKIP_VERSION_CHECK"), std::string::npos) << beforeStep17;
    // Adding a newline in front lets the search match the variable as a whole line, even when env
    // prints it first.
    EXPECT_NE(("\n" + afterStep17).find("\nTVX_SKIP_VERSION_CHECK=1\n"), std::string::npos) << afterStep17;
}

TEST(LaunchWork, EnrolsOnlyAManagedMacWithoutAnIdentityAndLogsTheOutcome) {
    struct Case {
        bool managed;
        bool identityExists;
        bool enrolled;
        // Enrolment runs only for a managed device without an identity, and its result is logged
        // as present=true or present=false. Sync, scan and auto-install run in every case, in that
        // order around it.
        const char* logLine;  // nullptr: no enrolment, no line
    } cases[] = {
        {true, false, true, "tervix: GUI managed enroll present=true"},
        {true, false, false, "tervix: GUI managed enroll present=false"},
        {true, true, true, nullptr},
        {false, false, true, nullptr},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<platform::CapturingLogSink>();
        platform::setLogSink(log);
        std::vector<std::string> order;
        LaunchWork work;
        work.syncManagedConfig = [&] { order.emplace_back("sync"); };
        work.isManaged = [&] { return c.managed; };
        work.deviceIdentityExists = [&] { return c.identityExists; };
        work.enrollIfNeeded = [&] {
            order.emplace_back("enroll");
            return c.enrolled;
        };
        work.scanApps = [&] { order.emplace_back("scan"); };
        work.runAutoInstaller = [&] { order.emplace_back("auto-install"); };
        runLaunchWork(work);
        platform::setLogSink(nullptr);

        std::vector<std::string> expected{"sync", "enroll", "scan", "auto-install"};
        // A case with no log line must not call enroll at all.
        if (!c.logLine) std::erase(expected, "enroll");
        EXPECT_EQ(order, expected) << c.managed << c.identityExists;
        // Counting by the shared prefix proves there is exactly one outcome line, or none.
        EXPECT_EQ(log->count("tervix: GUI managed enroll present="), c.logLine ? 1u : 0u);
        if (c.logLine) {
            EXPECT_TRUE(log->contains(c.logLine));
        }
    }
}

TEST(CapturesLoader, FetchesAtOnceThenEveryTenSecondsUntilItsTimerIsInvalidated) {
    platform::RunLoop loop(platform::RunLoop::Clock::virtualTime);
    platform::ScopedMainRunLoop scoped(loop);
    int calls = 0;
    // Without a key no request starts, so every tick asks for the credentials again.
    CapturesLoader loader([&] {
        ++calls;
        return CaptureCredentials{"", "https://cp.example"};
    });

    loader.start();
    // start fetches at once, before any tick.
    EXPECT_EQ(calls, 1);
    loop.runFor(9s);
    EXPECT_EQ(calls, 1);
    // The period is ten seconds: no call at 9 s, the second call at 10 s.
    loop.runFor(1s);
    EXPECT_EQ(calls, 2);

    // A second start replaces the running timer rather than adding one.
    loader.start();
    // A second start fetches at once and restarts the timer; ten seconds later there is only one
    // more call, so only one timer is running.
    EXPECT_EQ(calls, 3);
    loop.runFor(10s);
    EXPECT_EQ(calls, 4);

    loader.timer->invalidate();
    loader.timer.reset();
    // Once the timer is invalidated and released, sixty seconds bring no further fetch.
    loop.runFor(60s);
    EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace tervix::app
