// The tool cards' buttons offscreen: the real Setup tab and its cards, scripted alerts, a
// fixture control plane and the runs on a queue the test drains itself.
#include "App/Tabs/Setup/ToolFlows.h"

#include <QApplication>
#include <QLabel>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "App/SignIn/ProfileFile.h"
#include "App/Tabs/Setup/SetupTab.h"
#include "App/Theme/Palette.h"
#include "App/Window/AppDelegate.h"
#include "App/Window/Controls/PopUpButton.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/App/AppTestSupport.h"
#include "tests/App/QtTestSupport.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/RecordingQueue.h"
#include "tests/support/ScopedFileModesObeyed.h"
#include "tests/support/ScopedProcessVariable.h"
#include "tests/support/ScriptedAlerts.h"

namespace tervix::app {
namespace tool_flows_test {
namespace {

using namespace std::chrono_literals;
namespace runs = ToolInstallRuns;
namespace stdfs = std::filesystem;

constexpr const char* kAgentsPath = "/api/v1/connect/agents/";
const QColor kErrorColour = QColor::fromRgbF(1, 0.4F, 0.4F);

// Fixture for the tool cards. It builds a sandbox home with the bundled tvx-hook helper, fixture
// control-plane routes, and the real SetupTab in a shown window. ToolFlows gets hooks that log
// renders and pill updates, count where the install status is read, and intercept bootout calls.
// Install and uninstall runs both go to one RecordingQueue that only finishRuns drains, so each
// test decides when a run actually executes.
class ToolFlowsTest : public ::testing::Test {
protected:
    // Members are built in declaration order, not initializer order: sandbox_ and loop_ already
    // exist when scoped_ and bundleRoot_ use them, and home_ and root_ point HOME and
    // TERVIX_SANDBOX_ROOT at the sandbox for the whole test.
    ToolFlowsTest()
        : scoped_(loop_),
          bundleRoot_(sandbox_.home() + "/Apps/Tervix Setup.app"),
          home_("HOME", sandbox_.home()),
          root_("TERVIX_SANDBOX_ROOT", sandbox_.root()) {
        // The helper is hard-linked from the build's bin directory into the sandboxed bundle's
        // Helpers folder. AFailedInstallReenablesItsButtonAndKeepsTheStatus deletes this link to
        // make an install fail.
        const std::string hook = sandbox_.home() + "/Apps/Tervix Setup.app/Contents/Helpers/tvx-hook";
        stdfs::create_directories(stdfs::path(hook).parent_path());
        stdfs::create_hard_link(tervix::testing::binDir() + "/tvx-hook", hook);
        // One route serves both methods on the agents path: POST answers 201 with createAnswer_
        // and anything else answers 200 with agents_. The lambda reads the members through this on
        // every request, so a test that reassigns createAnswer_ mid-way changes later creations.
        plane_.route(kAgentsPath, [this](const testing::RecordedRequest& request) {
            if (request.method == "POST") return reply(201, createAnswer_);
            return reply(200, agents_);
        });
        // Hook-key creation is answered only for a1 and new1, the two slugs the agents list and
        // the create answer can name.
        plane_.route("/api/v1/connect/agents/a1/create-hook-key/", reply(201, R"({"api_key":"tvx_hook_NEWKEY12345"})"));
        plane_.route("/api/v1/connect/agents/new1/create-hook-key/",
                     reply(201, R"({"api_key":"tvx_hook_NEWKEY67890"})"));

        // The window is shown because both panel and mainWindow return it, and the uninstall sheet
        // is expected to attach to it.
        window_.resize(560, 620);
        window_.show();
        SetupTab::Hooks tabHooks;
        tabHooks.panel = [this] { return &window_; };
        // The tab's own agent listing always returns an empty list.
        tabHooks.listAgents = [](const std::string&, const std::string&) { return std::vector<RemoteAgent>{}; };
        tab_ = std::make_unique<SetupTab>(delegate_, std::move(tabHooks));

        ToolFlows::Hooks hooks;
        // Each rebuild logs "render" before calling the real tab, so tests can assert the order of
        // a run's end: one render, then one pill update.
        hooks.renderSetupTab = [this] {
            events_.push_back("render");
            tab_->renderSetupTab();
        };
        hooks.updateHealthPill = [this] { events_.push_back("pill"); };
        hooks.mainWindow = [this] { return &window_; };
        // Each status read is counted by where it happens: during pump (main loop) or otherwise (a
        // queue drain). The real detection still runs, so results reflect the sandbox files.
        hooks.detectInstallStatus = [this] {
            ++(mainLoopTurn_ ? statusReadsOnMainLoop_ : statusReadsOnQueue_);
            return NativeInstallStatus::detectInstallStatus();
        };
        hooks.alerts = &alerts_;
        // Install and uninstall share one queue, so one drain runs every pending run in the order
        // it was queued.
        hooks.installQueue = queue_;
        hooks.uninstallQueue = queue_;
        hooks.environment.computerName = [] { return std::string("Mac"); };
        hooks.environment.installAndStart = [] {};
        // Every check run returns exactly one record with ok true, which is why a finished install
        // leaves one cached doctor result.
        hooks.environment.runChecks = [](std::string_view) {
            return std::vector<NativeHealthCheck::Record>{platform::json::Value{{"ok", true}}};
        };
        // Only a two-argument call whose first argument is "bootout" is faked. Its target is
        // recorded and a started run with exit status 0 is returned. Every other tool call goes to
        // the real runTool.
        hooks.environment.runTool = [this](const std::string& program, const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds bound,
                                           const platform::tools::ToolOptions& options) {
            if (arguments.size() == 2 && arguments[0] == "bootout") {
                bootouts_.push_back(arguments[1]);
                platform::tools::ToolRun run;
                run.started = true;
                run.exitStatus = 0;
                return run;
            }
            return platform::tools::runTool(program, arguments, bound, options);
        };
        flows_ = std::make_unique<ToolFlows>(delegate_, std::move(hooks));

        // Credentials are set after ToolFlows is built. Tests check that requests carry this key
        // in the x-tvx-key header.
        delegate_.connectApiKey = "tvx_connect_KEY0001";
        delegate_.connectApiUrl = plane_.baseUrl();
        // Alpha's kind here is claude-code. Tests that need Alpha on every card switch it to mcp
        // and re-render.
        delegate_.cachedAgents = {{"a1", "Alpha", "claude-code"}};
        delegate_.currentStatus.detectionComplete = true;
        tab_->renderSetupTab();
    }
    // Flows go first, then the tab. Flushing DeferredDelete afterwards destroys widgets queued
    // with deleteLater while the window and delegate still exist.
    ~ToolFlowsTest() override {
        flows_.reset();
        tab_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Selects the last entry whose represented object matches. If nothing matches, the picker
    // keeps its current selection.
    void pick(const std::string& profile, const std::string& object) {
        auto* picker = static_cast<PopUpButton*>(delegate_.perToolAgentPickers[profile].data());
        for (int i = 0; i < picker->count(); ++i)
            if (picker->representedObject(i) == object) picker->setCurrentIndex(i);
    }
    QLabel* message(const std::string& profile) { return delegate_.perToolMessageLabels[profile].data(); }
    std::string text(const std::string& profile) { return message(profile)->text().toStdString(); }
    // Reads the label's WindowText palette colour, which is where tests expect the message colour.
    QColor colour(const std::string& profile) { return message(profile)->palette().color(QPalette::WindowText); }
    bool installEnabled(const std::string& profile) { return delegate_.perToolInstallBtns[profile]->isEnabled(); }
    // Sets mainLoopTurn_ only while the virtual-time loop runs, so any status read made by posted
    // main-loop work counts as a main-loop read.
    void pump() {
        mainLoopTurn_ = true;
        loop_.runFor(10ms);
        mainLoopTurn_ = false;
    }
    std::string statusText(const std::string& profile) {
        return delegate_.perToolStatusLabels[profile]->text().toStdString();
    }
    // Runs what the buttons started, then hands their results to the main loop.
    void finishRuns() {
        // The drain runs each queued run on the test thread. Their results only reach widgets on
        // the following pump, and rebuilt cards' old widgets are deleted after that.
        queue_->drain();
        pump();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Declared first so the QApplication exists before any widget member below is built.
    QApplication& app_ = qtApp();
    AppSandbox sandbox_;
    platform::RunLoop loop_{platform::RunLoop::Clock::virtualTime};
    platform::ScopedMainRunLoop scoped_;
    platform::bundle::ScopedBundleRoot bundleRoot_;
    testing::ScopedProcessVariable home_;
    testing::ScopedProcessVariable root_;
    testing::FixtureControlPlane plane_;
    // Includes new1, the slug the create answer returns, so a rebuilt picker can list the new
    // agent.
    std::string agents_ = R"([{"slug":"a1","name":"Alpha"},{"slug":"new1","name":"Rilo's Claude Code"}])";
    std::string createAnswer_ = R"({"slug":"new1"})";
    testing::ScriptedAlerts alerts_;
    std::shared_ptr<testing::RecordingQueue> queue_ = std::make_shared<testing::RecordingQueue>("runs");
    std::vector<std::string> events_;
    std::vector<std::string> bootouts_;
    bool mainLoopTurn_ = false;
    int statusReadsOnMainLoop_ = 0;
    int statusReadsOnQueue_ = 0;
    // Declared before window_, tab_ and flows_, so it outlives everything that holds a reference
    // to it.
    AppDelegate delegate_;
    QWidget window_;
    std::unique_ptr<SetupTab> tab_;
    std::unique_ptr<ToolFlows> flows_;
};

// Guards of the install button: nothing starts, no dialog follows a refusal, the button stays usable.
TEST_F(ToolFlowsTest, RefusedOrCancelledInstallsStartNothing) {
    // With no key the click is refused, but the message is posted rather than set directly, so the
    // label is still empty until pump.
    delegate_.connectApiKey.clear();
    flows_->installToolClicked("cursor");
    EXPECT_EQ(text("cursor"), "") << "queued, even on the main thread";
    pump();
    EXPECT_EQ(text("cursor"), "Sign in first.");
    EXPECT_EQ(colour("cursor"), kErrorColour);

    delegate_.connectApiKey = "tvx_connect_KEY0001";
    // Index -1 leaves the picker with no agent selected.
    delegate_.perToolAgentPickers["copilot"]->setCurrentIndex(-1);
    flows_->installToolClicked("copilot");
    pump();
    EXPECT_EQ(text("copilot"), "Pick an agent.");

    // Two scripted answers: one dialog is cancelled with button 1, and one presses Create with a
    // whitespace-only name. Neither may start a run or leave a message.
    pick("claude-code", "__create__");
    alerts_.answer(1, "Rilo");
    alerts_.answer(0, " \n\t ");
    flows_->installToolClicked("claude-code");
    flows_->installToolClicked("claude-code");
    pump();
    EXPECT_EQ(text("claude-code"), "");
    ASSERT_EQ(alerts_.shown.size(), 2U);
    const platform::Alert& dialog = alerts_.shown[0].alert;
    // The create dialog is shown modally, not as a sheet.
    EXPECT_FALSE(alerts_.shown[0].sheet);
    EXPECT_EQ(dialog.messageText, "Create new agent");
    EXPECT_EQ(dialog.informativeText,
              "Give this agent a name. It'll be linked to Claude Code events from this machine.");
    EXPECT_EQ(dialog.textFieldPlaceholder, "e.g. Rilo's Claude Code");
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Create", "Cancel"}));

    for (const char* profile : {"cursor", "copilot", "claude-code"})
        EXPECT_TRUE(installEnabled(profile)) << profile;
    // Refusals queue nothing and send no request to the control plane.
    EXPECT_TRUE(queue_->items.empty());
    EXPECT_TRUE(plane_.requests().empty());
}

// A created agent is in the rebuilt picker; the run used the credential of the moment it was
// started, even when the sign-in changed before it ran.
TEST_F(ToolFlowsTest, CreatingAnAgentInstallsWithItAndRebuildsTheCard) {
    // The install button is disabled at the click itself, before any pump. The creating line
    // appears after pump, using the name with its surrounding whitespace trimmed.
    pick("claude-code", "__create__");
    alerts_.answer(0, "  Rilo's Claude Code \n");
    flows_->installToolClicked("claude-code");
    EXPECT_FALSE(installEnabled("claude-code"));
    pump();
    EXPECT_EQ(text("claude-code"), "Creating agent \"Rilo's Claude Code\"…");
    EXPECT_EQ(colour("claude-code"), toQColor(kAccent));
    // The key changes after the click but before the run executes. The header check below shows
    // the run kept the key from click time.
    delegate_.connectApiKey = "tvx_connect_LATER999";

    finishRuns();
    EXPECT_EQ(text("claude-code"), "✓ Installed. Restart Claude Code CLI to activate.");
    EXPECT_EQ(colour("claude-code"), toQColor(kAccent));
    EXPECT_TRUE(installEnabled("claude-code"));
    // One render and one pill update per finished run.
    EXPECT_EQ(events_, (std::vector<std::string>{"render", "pill"}));
    EXPECT_TRUE(delegate_.currentStatus.configuredProfiles.contains("claude-code"));
    ASSERT_TRUE(delegate_.cachedDoctorResults);
    EXPECT_EQ(delegate_.cachedDoctorResults->size(), 1U);
    auto* picker = static_cast<PopUpButton*>(delegate_.perToolAgentPickers["claude-code"].data());
    std::vector<std::string> objects;
    for (int i = 0; i < picker->count(); ++i)
        objects.push_back(picker->representedObject(i));
    // The rebuilt picker offers new1, the slug returned by the create POST.
    EXPECT_NE(std::find(objects.begin(), objects.end(), "new1"), objects.end());
    for (const auto& request : plane_.requests())
        EXPECT_EQ(request.header("x-tvx-key"), "tvx_connect_KEY0001") << request.target;

    // A failed creation: the error colour and a usable button again.
    createAnswer_ = R"({"slug":""})";
    // With an empty slug in the create answer the run reports failure, and the button becomes
    // usable again.
    pick("cursor", "__create__");
    alerts_.answer(0, "Another");
    flows_->installToolClicked("cursor");
    finishRuns();
    EXPECT_EQ(text("cursor"), "Failed to create agent.");
    EXPECT_EQ(colour("cursor"), kErrorColour);
    EXPECT_TRUE(installEnabled("cursor"));
}

TEST_F(ToolFlowsTest, AFailedInstallReenablesItsButtonAndKeepsTheStatus) {
    // Without the bundled helper the install fails. The status and the events log must stay
    // exactly as before.
    stdfs::remove(sandbox_.home() + "/Apps/Tervix Setup.app/Contents/Helpers/tvx-hook");
    const InstallStatus before = delegate_.currentStatus;
    pick("claude-code", "a1");
    flows_->installToolClicked("claude-code");
    EXPECT_FALSE(installEnabled("claude-code"));
    finishRuns();
    EXPECT_EQ(text("claude-code"), "Bundled tvx-hook missing — reinstall the App from a fresh DMG.");
    EXPECT_EQ(colour("claude-code"), kErrorColour);
    EXPECT_TRUE(installEnabled("claude-code"));
    EXPECT_EQ(delegate_.currentStatus, before);
    EXPECT_TRUE(events_.empty());
}

// Another card's run ends and rebuilds the tab while this card's run goes on: the rebuilt card
// keeps its buttons disabled and its progress line, so no second run can start, and the run's
// later lines land on it; each card's result line outlasts the other card's rebuild.
TEST_F(ToolFlowsTest, ARunInFlightSurvivesARebuildOfTheTab) {
    // Both cards count as configured, so each card shows an uninstall button beside its install
    // button.
    delegate_.currentStatus.configuredProfiles = {"cursor", "claude-code"};
    delegate_.cachedAgents = {{"a1", "Alpha", "mcp"}};  // fits every tool
    tab_->renderSetupTab();
    pick("claude-code", "a1");
    pick("cursor", "a1");
    flows_->installToolClicked("claude-code");
    flows_->installToolClicked("cursor");
    pump();
    // Both runs are queued, claude-code first since it was clicked first.
    ASSERT_EQ(queue_->items.size(), 2U);

    // This rebuild happens while both runs are pending. The claude-code card must come back with
    // its progress line and its install and uninstall buttons disabled.
    tab_->renderSetupTab();
    EXPECT_EQ(text("claude-code"), "Installing…");
    EXPECT_EQ(colour("claude-code"), toQColor(kAccent));
    const auto cardButtons =
        delegate_.perToolInstallBtns["claude-code"]->parentWidget()->findChildren<PillButton*>(QString("claude-code"));
    ASSERT_EQ(cardButtons.size(), 2U) << "install and uninstall";
    for (PillButton* button : cardButtons)
        EXPECT_FALSE(button->isEnabled());

    // Cursor's run alone finishes; its end rebuilds every card.
    auto claudeRun = std::move(queue_->items.front());
    queue_->items.pop_front();
    finishRuns();
    EXPECT_EQ(events_, (std::vector<std::string>{"render", "pill"}));
    EXPECT_TRUE(installEnabled("cursor"));
    EXPECT_EQ(text("claude-code"), "Installing…");
    EXPECT_FALSE(installEnabled("claude-code"));

    // Neither a click nor the uninstall sheet starts a second run of the card.
    delegate_.perToolInstallBtns["claude-code"]->click();
    flows_->installToolClicked("claude-code");
    // A confirming answer is scripted, but no sheet may be shown while the card's run is in
    // flight.
    alerts_.answer(0);
    flows_->uninstallToolClicked("claude-code");
    pump();
    EXPECT_TRUE(queue_->items.empty());
    EXPECT_TRUE(alerts_.shown.empty());

    const std::string cursorDone = text("cursor");
    EXPECT_EQ(cursorDone, "✓ Installed. Restart Cursor to activate.");
    // The held run executes now. finishRuns then delivers its result and rebuilds every card a
    // second time.
    claudeRun();
    finishRuns();
    EXPECT_EQ(text("claude-code"), "✓ Installed. Restart Claude Code CLI to activate.");
    EXPECT_TRUE(installEnabled("claude-code"));
    EXPECT_EQ(text("cursor"), cursorDone) << "another card's rebuild keeps a finished run's result line";
    // A plain re-render keeps the result line, and its tooltip also carries the restart text.
    tab_->renderSetupTab();
    EXPECT_EQ(text("claude-code"), "✓ Installed. Restart Claude Code CLI to activate.");
    EXPECT_TRUE(message("claude-code")->toolTip().contains("Restart Claude Code CLI"));
}

TEST_F(ToolFlowsTest, UninstallAsksOnASheetThenBootsOutAndRebuilds) {
    // Writes a cursor profile holding an old hook key so uninstall has something to clear.
    stdfs::create_directories(sandbox_.configDir());
    ASSERT_TRUE(mergeConfig(sandbox_.configPath(), "cursor", "tvx_hook_OLD000000001", "https://old.example", "a1", ""));
    // Button 1 cancels the sheet: nothing is queued.
    alerts_.answer(1);
    flows_->uninstallToolClicked("cursor");
    EXPECT_TRUE(queue_->items.empty());
    ASSERT_EQ(alerts_.shown.size(), 1U);
    EXPECT_TRUE(alerts_.shown[0].sheet);
    EXPECT_EQ(alerts_.shown[0].window, &window_);
    EXPECT_EQ(alerts_.shown[0].alert.messageText, "Uninstall cursor?");
    EXPECT_EQ(alerts_.shown[0].alert.informativeText, runs::uninstallTexts("cursor").informative);
    EXPECT_EQ(alerts_.shown[0].alert.buttons, (std::vector<std::string>{"Uninstall", "Cancel"}));

    alerts_.answer(0);
    flows_->uninstallToolClicked("cursor");
    finishRuns();
    EXPECT_EQ(text("cursor"), "✓ Uninstalled.");
    EXPECT_EQ(colour("cursor"), toQColor(kAccent));
    EXPECT_EQ(events_, (std::vector<std::string>{"render", "pill"}));
    // The stubbed runTool recorded three bootout calls for the confirmed uninstall.
    EXPECT_EQ(bootouts_.size(), 3U);
    const auto profiles = readAllProfiles();
    const auto cursor =
        std::find_if(profiles.begin(), profiles.end(), [](const auto& p) { return p.name == "cursor"; });
    ASSERT_NE(cursor, profiles.end());
    // After uninstall the cursor profile is still present, but its api key is empty.
    EXPECT_EQ(cursor->apiKey, "");
}

// A hooks file of many megabytes takes seconds to parse: every run's end reads the install status
// on the run's own queue, and the main loop only takes what was read.
TEST_F(ToolFlowsTest, EveryRunsEndReadsTheStatusOnItsQueue) {
    pick("claude-code", "a1");
    flows_->installToolClicked("claude-code");
    finishRuns();
    EXPECT_EQ(text("claude-code"), "✓ Installed. Restart Claude Code CLI to activate.");
    EXPECT_TRUE(delegate_.currentStatus.configuredProfiles.contains("claude-code"));

    alerts_.answer(0);
    flows_->uninstallToolClicked("claude-code");
    finishRuns();
    EXPECT_EQ(text("claude-code"), "✓ Uninstalled.");
    EXPECT_FALSE(delegate_.currentStatus.configuredProfiles.contains("claude-code"));

    // Both runs read the status during the drain and none during pump, so the main loop only
    // applies readings it was handed.
    EXPECT_EQ(statusReadsOnQueue_, 2);
    EXPECT_EQ(statusReadsOnMainLoop_, 0);
}

// Builds a status whose only configured profile is the given one, so two readings can be told
// apart.
InstallStatus configuredFor(const std::string& profile) {
    InstallStatus status;
    status.configuredProfiles = {profile};
    return status;
}

// A reading that began before another is older, whichever reaches the main loop last.
TEST(InstallStatusReadings, AReadThatBeganEarlierNeverReplacesALaterOne) {
    InstallStatusReadings readings;
    const InstallStatus older = configuredFor("cursor");
    const InstallStatus newer = configuredFor("copilot");
    // reader wraps a read function. Invoking the result performs the read and returns a reading
    // tagged as begun at that point; here first begins before second.
    const auto first = readings.reader([&] { return older; })();
    const auto second = readings.reader([&] { return newer; })();
    InstallStatus current;
    // second is applied first. first is then refused because it began earlier, and current keeps
    // the newer status.
    EXPECT_TRUE(readings.take(second, current));
    EXPECT_FALSE(readings.take(first, current));
    EXPECT_EQ(current, newer);
}

// Two reads under way at once, as a card's run and the launch's read on their own queues: the one
// begun first ends last and reaches the main loop last, and is the older all the same.
TEST(InstallStatusReadings, OfTwoOverlappingReadsTheOneBegunLaterStands) {
    InstallStatusReadings readings;
    const InstallStatus older = configuredFor("cursor");
    const InstallStatus newer = configuredFor("copilot");
    std::promise<void> earlierUnderWay;
    std::promise<void> laterEnded;
    // The earlier read reports that it has started, then blocks until the later read has ended.
    // The bounded wait keeps a broken ordering from hanging the test.
    const auto earlierRead = readings.reader([&] {
        earlierUnderWay.set_value();
        (void)laterEnded.get_future().wait_for(testing::kAnswerLimit);
        return older;
    });
    auto earlier = std::async(std::launch::async, earlierRead);
    ASSERT_EQ(earlierUnderWay.get_future().wait_for(testing::kAnswerLimit), std::future_status::ready);
    // The later read begins and ends entirely while the earlier one is still under way.
    const auto later = readings.reader([&] { return newer; })();
    laterEnded.set_value();
    ASSERT_TRUE(testing::settlesWithin(earlier));

    InstallStatus current;
    EXPECT_TRUE(readings.take(later, current));
    // Although the earlier read finished last, take refuses it because it began first.
    EXPECT_FALSE(readings.take(earlier.get(), current));
    EXPECT_EQ(current, newer);
}

// Cursor installed, then its hooks file made unreadable and another card run: Cursor's card now
// reads "Not set up", and the green line written for the installed card is gone with that state.
TEST_F(ToolFlowsTest, AKeptLineShowsOnlyWhileItsCardIsInTheStateItWasWrittenFor) {
    delegate_.cachedAgents = {{"a1", "Alpha", "mcp"}};
    tab_->renderSetupTab();
    pick("cursor", "a1");
    flows_->installToolClicked("cursor");
    finishRuns();
    ASSERT_EQ(text("cursor"), "✓ Installed. Restart Cursor to activate.");
    ASSERT_EQ(statusText("cursor"), "✓ Connected");

    const std::string hooksFile = sandbox_.home() + "/.cursor/hooks.json";
    // Mode 0 makes Cursor's hooks file unreadable before the claude-code run's status read.
    ASSERT_EQ(::chmod(hooksFile.c_str(), 0), 0);
    {
        // The claude-code run and its status read happen inside this scope.
        const testing::ScopedFileModesObeyed asAUser;
        pick("claude-code", "a1");
        flows_->installToolClicked("claude-code");
        finishRuns();
    }
    ::chmod(hooksFile.c_str(), 0600);
    EXPECT_EQ(text("claude-code"), "✓ Installed. Restart Claude Code CLI to activate.");
    // The status read at the end of claude-code's run saw Cursor as not set up. Cursor's kept
    // success line is hidden because the card is no longer in the state it was written for.
    EXPECT_EQ(statusText("cursor"), "Not set up");
    EXPECT_EQ(text("cursor"), "");

    // Readable again, the card is back in the state its line was written for.
    delegate_.currentStatus = NativeInstallStatus::detectInstallStatus();
    tab_->renderSetupTab();
    EXPECT_EQ(statusText("cursor"), "✓ Connected");
    EXPECT_EQ(text("cursor"), "✓ Installed. Restart Cursor to activate.");
}

}  // namespace
}  // namespace tool_flows_test
}  // namespace tervix::app
