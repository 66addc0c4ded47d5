/*
 * Tests the troubleshooting tab against a sandboxed host, where a tool script copied into the
 * sandbox answers service queries from a status file beside it and, as the tests expect, records a
 * begin and an end line for each command in a calls file. The fixture builds the tab over a real
 * run loop and replaces its panel, alerts, health checks, status reader and clock with hooks.
 * Tests pump the loop until widgets show the expected text, then check the calls file, the install
 * log, the tab's model, key masking and the health pill. A separate test drives the synchronous
 * runner helpers and the log lines they write.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "App/Tabs/Trouble/ChildRunner.h"
#include "App/Tabs/Trouble/TroubleTab.h"
#include "App/Theme/Palette.h"
#include "App/Window/AppDelegate.h"
#include "App/Window/Controls/PillButton.h"
#include "App/Window/Controls/RoundedBox.h"
#include "Platform/Qt/Clipboard.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/App/AppTestSupport.h"
#include "tests/App/QtTestSupport.h"
#include "tests/App/Tabs/TabWidgetChecks.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ScriptedAlerts.h"

namespace tervix::app {
namespace trouble_tab_test {
namespace {

using namespace std::chrono_literals;
using Record = NativeHealthCheck::Record;

// Two profiles, one with a bare key and one with a quoted key, so masking is checked on both
// forms; only the first key's leading prefix may stay visible.
constexpr const char* kProfileFile =
    "[claude-code]\napi_key = tvx_sk_Q3v9LmZ2pR8sT1uW4xY6\napi_url = https://api.tervix.dev\nagent_slug = cc\n"
    "[cursor]\napi_key = \"legacyKEY12345678\"\napi_url = https://api.tervix.dev\n";
// Fragments from the start, middle and end of both keys; every masked output is searched for each
// one, so a mask that leaks even part of a key fails.
const char* const kSecrets[] = {"Q3v9L", "v9LmZ", "pR8sT", "xY6", "legac", "KEY12", "45678"};

// The install log's text, without the time stamps.
std::string installLogEntries(const AppSandbox& sandbox) {
    std::string out;
    std::istringstream lines(testing::readFile(sandbox.installLog()));
    for (std::string line; std::getline(lines, line);) {
        // A line counts as stamped only if it starts with a bracket and contains "] ", and only
        // the text after the first "] " is kept, so "[t] CAP  exit=0" becomes "CAP  exit=0".
        // Continuation lines of captured output have no stamp and pass through unchanged.
        if (line.starts_with("[") && line.find("] ") != std::string::npos) line = line.substr(line.find("] ") + 2);
        // Every line gets its newline back, the last one included, so expected log text always
        // ends in a newline.
        out += line + "\n";
    }
    return out;
}

// Members are built in declaration order: loop_ must exist before scoped_ makes it the main loop,
// and the pill widgets are declared before tab_, so tab_ is destroyed first.
class TroubleTabTest : public ::testing::Test {
protected:
    TroubleTabTest() : scoped_(loop_) {
        // The panel is shown before the tab exists, so the first render lays out on a visible
        // widget.
        showPanel(panel_);
        std::filesystem::create_directories(sandbox_.configDir());
        TroubleTab::Hooks hooks;
        hooks.panel = [this] { return &panel_; };
        // Records each hand-back to the Setup tab, so tests can tell when a reset has finished.
        hooks.renderSetupTab = [this] { events_.push_back("setup tab"); };
        hooks.alerts = &alerts_;
        // Each profile yields two records: "<profile>/auth" always passes and "<profile>/hooks"
        // fails while failing_ is true. Two profiles therefore give two issues.
        hooks.runChecks = [this](std::string_view profile) {
            return std::vector<Record>{NativeHealthCheck::result(std::string(profile) + "/auth", true, "ok", ""),
                                       NativeHealthCheck::result(std::string(profile) + "/hooks", !failing_, "x", "")};
        };
        // Called on the tab's queues: where each read ran is kept apart from the main thread's events.
        hooks.detectInstallStatus = [this] {
            // This hook runs off the main thread, so the thread list is guarded here and read
            // under the same lock in the tests.
            const std::lock_guard lock(statusReadersMutex_);
            statusReaders_.push_back(std::this_thread::get_id());
            return status_;
        };
        // A fixed epoch clock makes the report's date line "1970-01-01 00:00:00 +0000".
        hooks.now = [] { return std::chrono::system_clock::time_point{}; };
        // Bounds a status query to one second; a hung tool is then logged as "timed out after 1000
        // ms, killed".
        hooks.statusTimeout = 1s;
        hooks.childTimeout = 10s;
        tab_ = std::make_unique<TroubleTab>(delegate_, std::move(hooks));
    }
    ~TroubleTabTest() override {
        // The tab goes first because it holds references to the delegate, panel and alerts.
        // Flushing deferred deletes then destroys widgets queued for deletion while the panel
        // still exists.
        tab_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The stand-in tool where the application looks for it, printing `status` when asked.
    void installTool(const std::string& status) {
        // hostPath maps a host path into the sandbox, so the application finds the tool where it
        // expects it.
        const std::string bin = sandbox_.hostPath("/usr/local/bin");
        std::filesystem::create_directories(bin);
        // Overwriting lets a test install the tool again inside a loop over cases.
        std::filesystem::copy_file((tervix::testing::sourceDir() + "/tests/App/Resources/tvx"), bin + "/tvx",
                                   std::filesystem::copy_options::overwrite_existing);
        setStatus(status);
    }
    void setStatus(const std::string& status) {
        // The tool prints this file's text; the text "hang" makes it hang instead.
        testing::writeFile(sandbox_.hostPath("/usr/local/bin/tvx-status"), status);
    }
    std::string calls() const {
        const std::string path = sandbox_.hostPath("/usr/local/bin/tvx-calls");
        // An absent file means the tool never ran, which reads as an empty call list.
        return std::filesystem::exists(path) ? testing::readFile(path) : "";
    }
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        // Returns false when the limit passes first, so an ASSERT on it reports an unbounded wait
        // instead of blocking.
        return loop_.runUntil(done, limit);
    }
    // Renders, then waits for the tool's answer about the service to be drawn.
    void renderAnswered() {
        tab_->renderTroubleshootTab();
        // The checking-service card is the placeholder while a query is out; once it is gone, the
        // tool's answer has been drawn.
        ASSERT_TRUE(pumpUntil([&] { return !hasCard(kCheckingService); }));
    }
    QScrollArea* scroll() { return panel_.findChild<QScrollArea*>("troubleScroll"); }
    // Lookups made before the first render yield null instead of dereferencing a missing scroll
    // area.
    QWidget* document() { return scroll() ? scroll()->widget() : nullptr; }
    PillButton* button(std::string_view title) {
        return document() ? withText<PillButton>(*document(), title) : nullptr;
    }
    // Cards are matched by the exact text of one label.
    bool hasCard(std::string_view text) { return document() && withText<QLabel>(*document(), text) != nullptr; }
    // The pill of the Setup tab, as renderSetupTab leaves it.
    void buildPill() {
        pillLabel_ = std::make_unique<QLabel>("Checking system health…");
        pillDot_ = std::make_unique<RoundedBox>(nullptr, toQColor(kMuted), QColor(), 0, 5);
        // The delegate keeps raw pointers only; the fixture's unique_ptrs own both widgets for the
        // whole test.
        delegate_.healthPillLabel = pillLabel_.get();
        delegate_.healthPillDot = pillDot_.get();
    }
    QColor dotColour() const { return pillDot_->fillColor(); }

    QApplication& app_ = qtApp();
    AppSandbox sandbox_;
    platform::RunLoop loop_{platform::RunLoop::Clock::real};
    platform::ScopedMainRunLoop scoped_;
    AppDelegate delegate_;
    QWidget panel_;
    testing::ScriptedAlerts alerts_;
    // Returned by the detectInstallStatus hook; tests set configured profiles here.
    InstallStatus status_;
    std::mutex statusReadersMutex_;
    std::vector<std::thread::id> statusReaders_;
    // Starts true, so the hooks record of each profile fails until a test clears it.
    bool failing_ = true;
    std::vector<std::string> events_;
    std::unique_ptr<QLabel> pillLabel_;
    std::unique_ptr<RoundedBox> pillDot_;
    std::unique_ptr<TroubleTab> tab_;
};

TEST_F(TroubleTabTest, RendersTheModelOnWidgetsWithMaskedKeys) {
    installTool("Running\n");
    testing::writeFile(sandbox_.configPath(), kProfileFile);
    delegate_.cachedDoctorResults =
        std::vector<Record>{NativeHealthCheck::result("config_file_exists", true, "/home/u/.tervix/config", ""),
                            NativeHealthCheck::result("auth", false, "API key rejected (HTTP 401)", "Sign in again.")};
    tab_->renderTroubleshootTab();
    // Waits for the service answer, because the model's cards include the status card only after
    // the query returns.
    ASSERT_TRUE(pumpUntil([&] { return hasCard("Running"); }));
    const TroubleTabModel model = tab_->model();

    ASSERT_NE(scroll(), nullptr);
    EXPECT_EQ(frameOf(scroll()), model.scroll);
    EXPECT_EQ(document()->width(), model.documentWidth);
    // The cards end where the scroller begins, not under it.
    EXPECT_LE(document()->width() + scroll()->verticalScrollBar()->sizeHint().width(), scroll()->width());
    EXPECT_EQ(document()->height(), model.documentHeight);
    for (const auto& expected : model.buttons) {
        PillButton* shown = button(expected.title);
        ASSERT_NE(shown, nullptr) << expected.title;
        EXPECT_EQ(frameOf(shown), expected.frame) << expected.title;
        EXPECT_EQ(shown->pillColor(), toQColor(expected.pill)) << expected.title;
        EXPECT_EQ(shown->pillTextColor(), toQColor(expected.text)) << expected.title;
        EXPECT_EQ(shown->font().pixelSize(), expected.fontSize) << expected.title;
        EXPECT_EQ(shown->font().weight(), expected.semibold ? QFont::DemiBold : QFont::Medium) << expected.title;
    }
    // With the service running, only the restart and uninstall actions apply.
    EXPECT_EQ(button("Install background service"), nullptr);
    for (const auto& card : model.cards) {
        QLabel* text = withText<QLabel>(*document(), card.text);
        ASSERT_NE(text, nullptr) << card.text;
        // A card's label sits inside its box, and the box's y is compared with the model.
        EXPECT_EQ(text->parentWidget()->y(), card.y) << card.text;
    }
    // The hint line is wrapped in the Unicode first-strong-isolate and pop-directional-isolate
    // marks, so its text direction cannot reorder the arrow beside it.
    EXPECT_TRUE(hasCard("auth\nAPI key rejected (HTTP 401)\n→ \u2068Sign in again.\u2069"));
    EXPECT_TRUE(hasCard("Running"));
    // The CONFIG card shows the file with nothing of its keys past our prefix.
    const std::string configText = model.cards[2].text;
    ASSERT_TRUE(hasCard(configText));
    // Only the first key keeps its prefix before the mask.
    EXPECT_TRUE(configText.starts_with("[claude-code]\napi_key = tvx_sk_••••\n")) << configText;
    for (const char* secret : kSecrets)
        EXPECT_EQ(configText.find(secret), std::string::npos) << secret;
    (void)screenshot(*scroll(), "trouble-tab");
    // Scrolls to the end, so the second screenshot shows the last cards.
    scroll()->verticalScrollBar()->setValue(scroll()->verticalScrollBar()->maximum());
    (void)screenshot(*scroll(), "trouble-tab-bottom");
    // The status query is logged under CAP with its exit code and captured output.
    EXPECT_NE(installLogEntries(sandbox_).find("CAP  exit=0\nOUT  Running\n"), std::string::npos);
}

// Long lines in the cards are shortened in the middle, whole in the tool tip; with the scroller
// shown, everything lies within the panel.
TEST_F(TroubleTabTest, LongLinesStayWithinThePanel) {
    // A narrow panel forces the long URL to be shortened.
    panel_.resize(560, 620);
    installTool("Running\n");
    const std::string url =
        "https://tervix-controlplane.eu-central-1.prod.internal.example-enterprise-customer.test/api";
    testing::writeFile(sandbox_.configPath(), "[connect]\napi_key = tvx_sk_long\napi_url = " + url + "\n");
    std::vector<Record> records;
    // Six long records overflow the panel's height, so the vertical scroll bar must appear.
    for (int i = 0; i < 6; ++i)
        records.push_back(NativeHealthCheck::result(
            "controlplane_reachable", false,
            "Could not connect to " + url + ": the connection timed out after 10 seconds", "Check the proxy."));
    delegate_.cachedDoctorResults = records;
    tab_->renderTroubleshootTab();
    panel_.show();
    // Processing events lets the layout settle before the scroll bar's visibility is read.
    QApplication::processEvents();
    ASSERT_TRUE(scroll()->verticalScrollBar()->isVisible());
    (void)screenshot(panel_, "trouble-long-lines");
    expectWithinWidth(panel_);
    bool whole = false;
    // Passes if any one label carries the whole URL in its tool tip.
    for (QLabel* label : document()->findChildren<QLabel*>())
        whole = whole || label->toolTip().contains(QString::fromStdString(url));
    EXPECT_TRUE(whole);
}

// A line of the profile file, first on its card, shows as written, markup and all.
TEST_F(TroubleTabTest, MarkupInTheProfileFileShowsAsWritten) {
    installTool("Running\n");
    // The markup line is placed first, so it heads the config card.
    testing::writeFile(sandbox_.configPath(), std::string("# <b>notes</b>\n") + kProfileFile);
    tab_->renderTroubleshootTab();
    ASSERT_NE(document(), nullptr);
    expectShownAsWritten(*document(), "# <b>notes</b>");
}

TEST_F(TroubleTabTest, ServiceStateComesFromTheToolWithinItsBound) {
    const struct {
        // A status of "hang" runs into the one-second bound and shows "(no output)", as empty
        // output does. A trailing newline is trimmed from the card.
        std::optional<std::string> status;  // nothing: no tool at all
        std::string card;
        std::vector<std::string> buttons;
    } cases[] = {
        {"Running", "Running", {"Restart watcher", "Uninstall"}},
        {"hang", "(no output)", {"Restart watcher", "Uninstall"}},
        {"installed, not running\n", "installed, not running", {"Restart watcher", "Uninstall"}},
        {"", "(no output)", {"Restart watcher", "Uninstall"}},
        {"Not Installed", "Not Installed", {"Install background service"}},
        {std::nullopt, "tvx CLI not available", {"Install background service"}},
    };
    for (const auto& c : cases) {
        const std::string tool = sandbox_.hostPath("/usr/local/bin/tvx");
        if (c.status)
            installTool(*c.status);
        else
            std::filesystem::remove(tool);
        tab_->renderTroubleshootTab();
        ASSERT_TRUE(pumpUntil([&] { return hasCard(c.card); })) << c.card << ": the status query was not bounded";
        for (const auto& title : c.buttons)
            EXPECT_NE(button(title), nullptr) << c.card << ": " << title;
        // Three pill buttons appear besides the service buttons, whatever the service state.
        EXPECT_EQ(document()->findChildren<PillButton*>().size(), 3 + c.buttons.size()) << c.card;
    }
    // Only the hang case should produce this line, so one timeout across all cases is enough.
    EXPECT_NE(installLogEntries(sandbox_).find("CAP  ! timed out after 1000 ms, killed\n"), std::string::npos);
}

// The tool's status query runs beside the window: the tab is drawn at once from what the tool
// last said, every render while a query is out asks nothing more, and the answer draws it again
// where the reader left it.
TEST_F(TroubleTabTest, AHungToolNeverHoldsTheTab) {
    // The tool hangs, so every status query ends at the timeout.
    installTool("hang");
    std::string profiles;
    // Eight profiles make the document tall enough for a scroll position of 40.
    for (int i = 0; i < 8; ++i)
        profiles += "[p" + std::to_string(i) + "]\napi_key = k\napi_url = https://cp.example\n";
    testing::writeFile(sandbox_.configPath(), profiles);
    tab_->renderTroubleshootTab();
    // The render returns before the hung query ends, so the placeholder is already drawn.
    EXPECT_TRUE(hasCard(kCheckingService)) << "the tab waited for the tool";
    // While the state is unknown, neither set of service buttons is shown; the reset button is.
    EXPECT_EQ(button("Restart watcher"), nullptr);
    EXPECT_EQ(button("Install background service"), nullptr);
    ASSERT_NE(button("Remove all Tervix integration"), nullptr);
    // This render comes while the first query is still out, so it must not start a second query at
    // once.
    tab_->renderTroubleshootTab();
    scroll()->verticalScrollBar()->setValue(40);
    ASSERT_TRUE(pumpUntil([&] { return hasCard("(no output)"); }));
    EXPECT_EQ(scroll()->verticalScrollBar()->value(), 40) << "the answer's redraw kept the reader's place";
    const auto statusQueries = [&] {
        const std::string asked = calls();
        // Counts each "begin cowork service status" line, one per query that started.
        size_t queries = 0;
        for (size_t at = asked.find("begin cowork service status"); at != std::string::npos;
             at = asked.find("begin cowork service status", at + 1))
            ++queries;
        return queries;
    };
    // The second render asked while the first query was out: it is asked once, after that one.
    ASSERT_TRUE(pumpUntil([&] { return statusQueries() == 2; })) << calls();
    // Running past the timeout again would let a third query show up if one had been queued.
    loop_.runFor(1500ms);
    EXPECT_EQ(statusQueries(), 2U) << calls();

    // The next render shows that answer at once while it asks again.
    setStatus("Running");
    tab_->renderTroubleshootTab();
    EXPECT_TRUE(hasCard("(no output)"));
    ASSERT_TRUE(pumpUntil([&] { return hasCard("Running"); }));
}

TEST_F(TroubleTabTest, RestartRunsUninstallToItsEndBeforeInstall) {
    installTool("Running");
    renderAnswered();
    button("Restart watcher")->click();
    // Waits for the end of the install, the last step of the restart.
    ASSERT_TRUE(pumpUntil([&] { return calls().find("end cowork service install") != std::string::npos; }));
    const std::string order = calls();
    // Uninstall must finish before install begins, not merely start first.
    EXPECT_LT(order.find("end cowork service uninstall"), order.find("begin cowork service install")) << order;

    const std::string log = installLogEntries(sandbox_);
    const std::string tool = sandbox_.hostPath("/usr/local/bin/tvx");
    const size_t uninstall = log.find("RUN  " + tool + " cowork service uninstall\n");
    const size_t install = log.find("RUN  " + tool + " cowork service install\n");
    ASSERT_NE(uninstall, std::string::npos) << log;
    ASSERT_NE(install, std::string::npos) << log;
    EXPECT_LT(uninstall, install);
    // The uninstall's stdout ends in its own newline, which leaves an empty line before the ERR
    // entry.
    EXPECT_NE(log.find("RUN  exit=0\nOUT  Cowork watcher removed\n\nERR  launchctl: service not loaded\n"),
              std::string::npos)
        << log;
    // Each command re-renders the tab, which asks for the state again.
    ASSERT_TRUE(pumpUntil([&] {
        const std::string c = calls();
        // The last status query must begin after the install ended, showing the re-render after
        // the command.
        return c.rfind("begin cowork service status") > c.find("end cowork service install");
    }));
}

TEST_F(TroubleTabTest, ResetRemovesEveryToolOnlyAfterConfirmation) {
    installTool("Running");
    buildPill();
    // Only one profile is configured, yet the reset removes every known profile.
    status_.configuredProfiles = {"cursor"};
    delegate_.cachedDoctorResults = std::vector<Record>{};
    renderAnswered();

    // The scripted alerts answer with a button index; index 1 is Cancel.
    alerts_.answer(1);  // "Cancel"
    button("Remove all Tervix integration")->click();
    ASSERT_EQ(alerts_.shown.size(), 1u);
    const platform::Alert& confirm = alerts_.shown[0].alert;
    EXPECT_EQ(confirm.style, platform::AlertStyle::warning);
    EXPECT_EQ(confirm.messageText, "Remove all Tervix integration?");
    EXPECT_EQ(confirm.informativeText,
              "Strips hooks, MCP servers, and launchd services. API keys in ~/.tervix/config are KEPT so you can "
              "reinstall later.");
    EXPECT_EQ(confirm.buttons, (std::vector<std::string>{"Remove", "Cancel"}));
    loop_.runFor(300ms);
    // No "remove" text in the calls file means cancelling ran nothing.
    EXPECT_EQ(calls().find("remove"), std::string::npos);

    alerts_.answer(0);
    button("Remove all Tervix integration")->click();
    // The Setup tab event is the last step of a finished reset.
    ASSERT_TRUE(pumpUntil([&] { return !events_.empty(); }));
    std::string expected;
    // Removal runs for four profiles in a fixed order, each ending before the next begins.
    for (const char* profile : {"claude-code", "claude-cowork", "cursor", "copilot"})
        expected += std::string("begin claude-code remove --global --profile ") + profile +
                    "\nend claude-code remove --global --profile " + profile + "\n";
    expected += "begin cowork service uninstall\nend cowork service uninstall\nbegin cowork service status\n";
    // The tab drawn again asks for the service's state once more.
    EXPECT_TRUE(pumpUntil([&] { return calls().ends_with(expected + "end cowork service status\n"); })) << calls();
    EXPECT_EQ(events_, (std::vector<std::string>{"setup tab"}));
    // The reset stores the freshly read status on the delegate.
    EXPECT_EQ(delegate_.currentStatus, status_);
    // The status was read on the tab's queue, never on the interface thread.
    {
        const std::lock_guard lock(statusReadersMutex_);
        // Exactly one read happened during the whole reset.
        ASSERT_EQ(statusReaders_.size(), 1U);
        EXPECT_NE(statusReaders_[0], std::this_thread::get_id());
    }
    // The pill is worked out again; a doctor run that checked nothing is no all-clear.
    EXPECT_EQ(pillLabel_->text(), "Not set up");
    EXPECT_EQ(dotColour(), toQColor(kMuted));
}

TEST_F(TroubleTabTest, WithoutTheToolServiceButtonsAndResetDoNothing) {
    buildPill();
    renderAnswered();
    ASSERT_TRUE(hasCard("tvx CLI not available"));
    // With no tool, the install button does nothing.
    button("Install background service")->click();
    alerts_.answer(0);
    button("Remove all Tervix integration")->click();
    // The reset still asks for confirmation, and nothing else is shown after Remove is chosen.
    EXPECT_EQ(alerts_.shown.size(), 1u);
    loop_.runFor(500ms);
    // No RUN entry means no command was started.
    EXPECT_EQ(installLogEntries(sandbox_).find("RUN  "), std::string::npos);
    EXPECT_TRUE(events_.empty());
}

TEST_F(TroubleTabTest, CopyDiagnosticsPutsTheMaskedReportOnTheClipboard) {
    // No tool is installed; the report's CLI line comes from the status set on the delegate.
    testing::writeFile(sandbox_.configPath(), kProfileFile);
    delegate_.currentStatus.binaryInstalled = true;
    delegate_.currentStatus.binaryVersion = "bundled";
    delegate_.cachedDoctorResults = std::vector<Record>{NativeHealthCheck::result("auth", true, "ok", "")};
    tab_->renderTroubleshootTab();
    button("Copy diagnostics")->click();

    const std::string copied = platform::clipboard::string();
    EXPECT_EQ(copied, tab_->diagnosticsReport());
    EXPECT_TRUE(copied.starts_with("=== TERVIX DIAGNOSTICS ===\nDate: 1970-01-01 00:00:00 +0000\nCLI: bundled\n"));
    // A bare key keeps its prefix; a quoted key is masked whole inside its quotes.
    EXPECT_NE(copied.find("api_key = tvx_sk_••••\n"), std::string::npos) << copied;
    EXPECT_NE(copied.find("api_key = \"••••\"\n"), std::string::npos) << copied;
    for (const char* secret : kSecrets)
        EXPECT_EQ(copied.find(secret), std::string::npos) << secret;
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(alerts_.shown[0].alert.messageText, "Diagnostics copied");
    EXPECT_EQ(alerts_.shown[0].alert.informativeText, "Paste into email / Slack / GitHub. Secrets are masked.");
    EXPECT_EQ(alerts_.shown[0].alert.buttons, (std::vector<std::string>{"OK"}));
    // The alert is a standalone dialog, not a sheet on the window.
    EXPECT_FALSE(alerts_.shown[0].sheet);
}

TEST_F(TroubleTabTest, DoctorFillsTheRecordsInProfileOrderAndThePillText) {
    buildPill();
    status_.configuredProfiles = {"cursor", "claude-code"};
    delegate_.currentStatus = status_;
    // With no cached results yet, the pill says a health check is running.
    tab_->updateHealthPill();
    EXPECT_EQ(pillLabel_->text(), "Running health check…");

    // Records come back sorted by profile name, not in configured order, so claude-code comes
    // before cursor.
    tab_->reRunDoctorClicked();
    ASSERT_TRUE(pumpUntil([&] { return delegate_.cachedDoctorResults.has_value(); }));
    std::vector<std::string> names;
    for (const auto& record : *delegate_.cachedDoctorResults)
        names.push_back(record["name"].get<std::string>());
    EXPECT_EQ(names,
              (std::vector<std::string>{"claude-code/auth", "claude-code/hooks", "cursor/auth", "cursor/hooks"}));
    // Two failing hooks records give two issues. The doctor's wording differs from the wording
    // updateHealthPill uses below.
    EXPECT_EQ(pillLabel_->text(), "2 issue(s) — see Troubleshoot");
    EXPECT_EQ(dotColour(), toQColor(kWarning)) << "the dot tells what the text tells";
    tab_->updateHealthPill();
    EXPECT_EQ(pillLabel_->text(), "2 issues detected — see Troubleshoot");
    EXPECT_EQ(dotColour(), toQColor(kWarning));

    // No configured profile: "Not set up", from the doctor and again from the pill.
    status_.configuredProfiles.clear();
    // Clearing the cache makes the wait below see only the new run's results.
    delegate_.cachedDoctorResults.reset();
    tab_->runDoctorInBackground();
    ASSERT_TRUE(pumpUntil([&] { return delegate_.cachedDoctorResults.has_value(); }));
    EXPECT_EQ(pillLabel_->text(), "Not set up");
    tab_->updateHealthPill();
    EXPECT_EQ(pillLabel_->text(), "Not set up") << "an empty record list is no all-clear";
    EXPECT_EQ(dotColour(), toQColor(kMuted));

    // "Re-run diagnostics" is seen at once: the tab says the checks run and the button waits;
    // their records replace that card when they are in, with the pill's text and dot.
    failing_ = false;
    status_.configuredProfiles = {"cursor"};
    tab_->renderTroubleshootTab();
    // The cache still holds the empty run, so no cursor card exists yet.
    EXPECT_FALSE(hasCard("cursor/auth\nok"));
    button("Re-run diagnostics")->click();
    // The placeholder and the disabled button appear right away, before any check result arrives.
    EXPECT_TRUE(hasCard(kRunningDiagnostics));
    EXPECT_FALSE(button("Re-run diagnostics")->isEnabled());
    ASSERT_TRUE(pumpUntil([&] { return hasCard("cursor/auth\nok"); }));
    EXPECT_EQ(pillLabel_->text(), "Healthy");
    EXPECT_EQ(dotColour(), toQColor(kAccent));
    EXPECT_FALSE(hasCard(kRunningDiagnostics));
    EXPECT_TRUE(button("Re-run diagnostics")->isEnabled());
}

TEST(TroubleRunner, LogsEachRunAndReturnsTheWholeOutput) {
    AppSandbox sandbox;
    const std::string bin = sandbox.hostPath("/usr/local/bin");
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file((tervix::testing::sourceDir() + "/tests/App/Resources/tvx"), bin + "/tvx");
    const std::string tool = bin + "/tvx";
    // 3001 characters: the log keeps only the first 2000, while the captured output stays whole.
    const std::string longOutput = std::string(1500, 'a') + "\n" + std::string(1500, 'b');
    testing::writeFile(bin + "/tvx-status", longOutput);

    const CapturedRun captured = _runSyncCapture(tool, {"cowork", "service", "status"});
    EXPECT_EQ(captured.exitStatus, 0);
    EXPECT_EQ(captured.output, longOutput);
    const CapturedRun failed = _runSyncCapture(tool, {"cowork", "bogus"});
    // An unknown command exits with 2, and its stderr is logged but left out of the output.
    EXPECT_EQ(failed.exitStatus, 2);
    EXPECT_EQ(failed.output, "");
    const CapturedRun missing = _runSyncCapture(bin + "/absent", {"cowork", "service", "status"});
    // A launch that fails reports exit -1 and empty output.
    EXPECT_EQ(missing.exitStatus, -1);
    EXPECT_EQ(missing.output, "");
    // _runSync logs under RUN instead of CAP.
    _runSync(bin + "/absent", {"cowork", "service", "install"});
    testing::writeFile(bin + "/tvx-status", "hang");
    const auto started = std::chrono::steady_clock::now();
    // The 300 ms bound kills the hung tool; five seconds leaves room for the kill.
    _runSync(tool, {"cowork", "service", "status"}, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // Expected log in call order; the failed command's ERR text ends in a newline, which leaves an
    // empty line after it.
    const std::string expected =
        "CAP  " + tool + " cowork service status\nCAP  exit=0\nOUT  " + longOutput.substr(0, 2000) + "\n" + "CAP  " +
        tool + " cowork bogus\nCAP  exit=2\nERR  unknown command: cowork bogus\n\n" + "CAP  " + bin +
        "/absent cowork service status\nCAP  ! launch failed: No such file or directory\n" + "RUN  " + bin +
        "/absent cowork service install\nRUN  ! launch failed: No such file or directory\n" + "RUN  " + tool +
        " cowork service status\nRUN  ! timed out after 300 ms, killed\n";
    EXPECT_EQ(installLogEntries(sandbox), expected);
}

}  // namespace
}  // namespace trouble_tab_test
}  // namespace tervix::app
