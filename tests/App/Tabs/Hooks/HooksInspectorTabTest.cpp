/*
 * Checks the Hooks inspector tab's widgets over real hook files in a sandbox home. A recording
 * queue makes each file read run only when the test drains it. shownTab builds the controller at
 * the panel's size with its first read still queued. settle drains the queue, turns the
 * virtual-time loop once to publish, and lets Qt process layout. The tests then find cards, rows,
 * status labels, dots and tool tips by object name, and take screenshots to check that dots are
 * drawn and that nothing overflows the panel.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "App/Tabs/Hooks/HooksInspectorTabController.h"
#include "App/Window/ShellLayout.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/App/Tabs/TabWidgetChecks.h"
#include "tests/support/RecordingQueue.h"
#include "tests/support/TempDir.h"

namespace tervix::app {
namespace hooks_inspector_tab_test {
namespace {

using namespace std::chrono_literals;

// Every tab here is built and shown at the panel size the shell gives the default window, so width
// checks measure what the app would lay out.
const Frame kPanel = shell::panel(kWindowWidth, kWindowHeight);

class HooksInspectorTab : public ::testing::Test {
protected:
    HooksInspectorTab() : scoped(loop) { qtApp(); }

    // Writes under the sandbox home, creating nested folders such as .copilot/hooks first.
    void put(const std::string& relativePath, const std::string& text) {
        const std::string path = sandbox.home() + "/" + relativePath;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        testing::writeFile(path, text);
    }
    // The tab over the sandbox's files, its first read still queued, shown in the panel's frame.
    std::unique_ptr<HooksInspectorTabController> shownTab() {
        // The controller gets the recording queue, so its first read waits there until settle
        // drains it.
        auto tab = std::make_unique<HooksInspectorTabController>(QRect(0, 0, kPanel.width, kPanel.height), queue);
        tab->panel->setGeometry(0, 0, kPanel.width, kPanel.height);
        tab->panel->show();
        return tab;
    }
    // Runs the reads queued so far, the main-loop turn that publishes them and the layout.
    void settle() {
        // The order matters. The drain runs the reads, the loop turn publishes their result to the
        // model's subscribers, and processEvents lets Qt apply the new layout. Without the loop
        // turn, nothing is published yet.
        queue->drain();
        loop.runFor(0ms);
        QApplication::processEvents();
    }

    testing::Sandbox sandbox;
    platform::RunLoop loop{platform::RunLoop::Clock::virtualTime};
    platform::ScopedMainRunLoop scoped;
    std::shared_ptr<testing::RecordingQueue> queue = std::make_shared<testing::RecordingQueue>("hooks");
};

// Events, matchers and commands as long as real files hold them stay within the panel, each cut
// with an ellipsis and whole in its tool tip.
TEST_F(HooksInspectorTab, LongValuesStayWithinThePanel) {
    // The helper path holds spaces and sits in single quotes inside the command. With the long
    // matcher and event name, it gives texts wider than any cell.
    const std::string hook =
        "'/Applications/Tervix Setup for the Platform Engineering Team.app/Contents/Helpers/tvx-hook'";
    put(".claude/settings.json",
        R"({"hooks":{"PreToolUse":[{"matcher":"Bash|Edit|Write|Task|NotebookEdit|WebFetch|mcp__.*",)"
        R"("hooks":[{"type":"command","command":")" +
            hook +
            R"( --profile claude-code --verbose-diagnostics","timeout":5}]}],)"
            R"("UserPromptSubmitWithAVeryLongCustomEventName":[{"hooks":[{"type":"command",)"
            R"("command":")" +
            hook + R"( --profile claude-code"}]}]}})");
    put(".cursor/hooks.json", R"({"version":1,"hooks":{"beforeShellExecution":[{"command":")" + hook +
                                  R"( --app cursor --profile cursor"}]}})");
    const auto tab = shownTab();
    settle();
    // Three cards appear although no Copilot file exists, one for each tool.
    ASSERT_EQ(tab->view->cards().size(), 3);
    (void)screenshot(*tab->panel, "hooks-long-values");
    expectWithinWidth(*tab->panel);
}

// One Claude Code card with an invalid row, a missing Cursor file and a rejected Copilot file,
// with markup in a command and in the bytes the parser quotes.
TEST_F(HooksInspectorTab, CardsShowEachFilesVerdict) {
    // PreToolUse is valid, and PreToolUseX is an event the tool does not know, so it is an invalid
    // row. The Stop entry is not ours and is not listed. That gives two rows and one invalid.
    put(".claude/settings.json", R"({"hooks":{
        "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/opt/tvx-hook <b>pre</b>","timeout":10}]}],
        "PreToolUseX":[{"hooks":[{"type":"command","command":"/opt/tvx-hook x"}]}],
        "Stop":[{"hooks":[{"type":"command","command":"someone-else"}]}]}})");
    put(".copilot/hooks/tervix.json", "<b>not json</b>");

    const auto owner = shownTab();
    HooksInspectorTabController& tab = *owner;
    QApplication::processEvents();
    EXPECT_TRUE(tab.view->cards().empty()) << "the first read is published once the model's queue has run it";
    settle();
    const QImage image = screenshot(*tab.panel, "hooks-inspector");

    const auto cards = tab.view->cards();
    ASSERT_EQ(cards.size(), 3);
    const QColor red = tabkit::hueColour(Hue::red);
    // Not-installed cards use this mid grey rather than a hue colour.
    const QColor grey = QColor::fromRgbF(0.5, 0.5, 0.5);
    struct Expected {
        QString tool;
        QString path;
        QString status;
        QColor colour;
    };
    const Expected expected[] = {
        {"Claude Code", QString::fromStdString(sandbox.home() + "/.claude/settings.json"),
         QString::fromUtf8("1 invalid \u2014 tool rejects file"), red},
        {"Cursor", QString::fromStdString(sandbox.home() + "/.cursor/hooks.json"), "not installed", grey},
        {"GitHub Copilot", QString::fromStdString(sandbox.home() + "/.copilot/hooks/tervix.json"), "file rejected",
         red},
    };
    // Each card is checked for its tool and path text, its status label's words and colour, and a
    // dot of that colour which the screenshot shows drawn.
    for (int i = 0; i < 3; ++i) {
        const Expected& want = expected[i];
        SCOPED_TRACE(want.tool.toStdString());
        QWidget& card = *cards[i];
        const QStringList texts = shownTexts(card);
        EXPECT_TRUE(texts.contains(want.tool));
        EXPECT_TRUE(texts.contains(want.path));
        auto* status = card.findChild<QLabel*>("status");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text(), want.status);
        EXPECT_EQ(status->palette().color(QPalette::WindowText), want.colour);
        auto* dot = dotsIn(card).front();
        EXPECT_EQ(dot->colour(), want.colour);
        expectDotDrawn(*tab.panel, image, *dot);
    }

    QWidget& claude = *cards[0];
    const auto rows = claude.findChildren<QWidget*>("hookRow");
    ASSERT_EQ(rows.size(), 2);
    const QStringList first = shownTexts(*rows[0]);
    // The cells read event, matcher, command and timeout. The command keeps its markup as literal
    // text, and a missing matcher or timeout shows an em dash.
    EXPECT_EQ(first, (QStringList{"PreToolUse", "Bash", "/opt/tvx-hook <b>pre</b>", "10s"}));
    EXPECT_EQ(shownTexts(*rows[1]), (QStringList{"PreToolUseX", QString::fromUtf8("\u2014"), "/opt/tvx-hook x",
                                                 QString::fromUtf8("\u2014")}));
    // A tool tip would read markup as rich text: the whole command shows there as written too.
    QString commandTip;
    // The command sits in the row's elided label, so its tool tip is where the whole text appears.
    for (QLabel* cell : rows[0]->findChildren<QLabel*>())
        if (auto* elided = dynamic_cast<tabkit::ElidedLabel*>(cell)) commandTip = elided->toolTip();
    // The tool tip escapes the markup, so it shows as written instead of being rendered.
    EXPECT_TRUE(commandTip.contains("&lt;b&gt;pre&lt;/b&gt;")) << commandTip.toStdString();
    EXPECT_EQ(dotsIn(*rows[0]).front()->hue(), Hue::green);
    EXPECT_EQ(dotsIn(*rows[1]).front()->hue(), Hue::red);
    const auto rowLabels = rows[1]->findChildren<QLabel*>();
    EXPECT_EQ(rowLabels.front()->palette().color(QPalette::WindowText), red) << "the invalid event is red";
    for (const char* header : {"EVENT", "MATCHER", "COMMAND", "T/O"})
        EXPECT_TRUE(shownTexts(claude).contains(header)) << header;

    EXPECT_TRUE(shownTexts(*cards[1]).contains(kNotInstalledText));
    auto* rejected = cards[2]->findChild<QLabel*>("message");
    ASSERT_TRUE(rejected);
    EXPECT_TRUE(rejected->text().startsWith(kRejectedPrefix));
    // The rejection message quotes the first byte the parser met, shown as plain text.
    EXPECT_TRUE(rejected->text().contains("last read: '<'")) << rejected->text().toStdString();
    EXPECT_EQ(rejected->palette().color(QPalette::WindowText), red);

    const QStringList header = shownTexts(*tab.panel);
    EXPECT_TRUE(header.contains("Hooks"));
    EXPECT_TRUE(header.contains(kHooksExplanation));
}

// A Cursor file of 8,000 entries of ours: the card lists kMaxRows of them and says how many more.
// A card keeps its widgets through refreshes that find its file unchanged.
TEST_F(HooksInspectorTab, ACardListsBoundedRowsAndIsRebuiltOnlyOnChange) {
    // Writes a Cursor file with count identical entries of ours under one event.
    const auto cursorFile = [&](int count) {
        std::string body = R"({"version":1,"hooks":{"stop":[)";
        for (int i = 0; i < count; ++i)
            body += (i == 0 ? "" : ",") + std::string(R"({"command":"tvx-hook --app cursor","timeout":30})");
        put(".cursor/hooks.json", body + "]}}");
    };
    cursorFile(8000);
    const auto owner = shownTab();
    HooksInspectorTabController& tab = *owner;
    const auto refreshed = [&] {
        // One refresh interval lets the model's timer queue a read, and settle runs and publishes
        // it.
        loop.runFor(HooksModel::kRefreshInterval);
        settle();
    };
    refreshed();
    ASSERT_EQ(tab.view->cards().size(), 3);
    // A QPointer turns null when its widget is deleted, so the test can tell a rebuilt card from a
    // kept one.
    const QPointer<QWidget> claude = tab.view->cards()[0];
    const QPointer<QWidget> cursor = tab.view->cards()[1];
    EXPECT_EQ(cursor->findChild<QLabel*>("status")->text(), QString::fromUtf8("8000 hooks \u00b7 all valid"));
    EXPECT_EQ(cursor->findChildren<QWidget*>("hookRow").size(), static_cast<int>(HookToolReport::kMaxRows));
    auto* more = cursor->findChild<QLabel*>("moreRows");
    ASSERT_TRUE(more);
    // With kMaxRows at 100, 8000 entries list 100 rows and leave 8000 − 100 = 7900.
    EXPECT_EQ(more->text(), "and 7900 more");

    // Rewriting the same bytes and refreshing twice must keep the Cursor card's widget alive.
    cursorFile(8000);  // written again, the same
    refreshed();
    refreshed();
    EXPECT_TRUE(cursor) << "an unchanged read rebuilds nothing";

    // One more entry changes the report, so the Cursor card is replaced and its pointer goes null,
    // while the Claude Code card stays the same widget.
    cursorFile(8001);
    refreshed();
    EXPECT_FALSE(cursor);
    const auto cards = tab.view->cards();
    ASSERT_EQ(cards.size(), 3);
    EXPECT_EQ(cards[0], claude.data()) << "only the changed file's card is drawn again";
    EXPECT_EQ(cards[1]->findChild<QLabel*>("moreRows")->text(), "and 7901 more");
    EXPECT_EQ(cards[0]->findChild<QLabel*>("moreRows"), nullptr);
    // The cards stay in the order of the reports, the new one in its place.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cards[i]->findChild<QLabel*>("status")->text(),
                  QString::fromStdString(statusText(tab.model.reports()[i])));
    EXPECT_LT(cards[0]->y(), cards[1]->y());
}

}  // namespace
}  // namespace hooks_inspector_tab_test
}  // namespace tervix::app
