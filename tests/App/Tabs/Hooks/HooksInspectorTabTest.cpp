#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <filesystem>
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

const Frame kPanel = shell::panel(kWindowWidth, kWindowHeight);

// Events, matchers and commands as long as real files hold them stay within the panel, each cut
// with an ellipsis and whole in its tool tip.
TEST(HooksInspectorTab, LongValuesStayWithinThePanel) {
    qtApp();
    testing::Sandbox sandbox;
    platform::RunLoop loop(platform::RunLoop::Clock::virtualTime);
    const platform::ScopedMainRunLoop scoped(loop);
    std::filesystem::create_directories(sandbox.home() + "/.claude");
    std::filesystem::create_directories(sandbox.home() + "/.cursor");
    const std::string hook =
        "'/Applications/Tervix Setup for the Platform Engineering Team.app/Contents/Helpers/tvx-hook'";
    testing::writeFile(sandbox.home() + "/.claude/settings.json",
                       R"({"hooks":{"PreToolUse":[{"matcher":"Bash|Edit|Write|Task|NotebookEdit|WebFetch|mcp__.*",)"
                       R"("hooks":[{"type":"command","command":")" +
                           hook +
                           R"( --profile claude-code --verbose-diagnostics","timeout":5}]}],)"
                           R"("UserPromptSubmitWithAVeryLongCustomEventName":[{"hooks":[{"type":"command",)"
                           R"("command":")" +
                           hook + R"( --profile claude-code"}]}]}})");
    testing::writeFile(sandbox.home() + "/.cursor/hooks.json",
                       R"({"version":1,"hooks":{"beforeShellExecution":[{"command":")" + hook +
                           R"( --app cursor --profile cursor"}]}})");
    const auto queue = std::make_shared<testing::RecordingQueue>("hooks");
    HooksInspectorTabController tab(QRect(0, 0, kPanel.width, kPanel.height), queue);
    tab.panel->setGeometry(0, 0, kPanel.width, kPanel.height);
    tab.panel->show();
    queue->drain();
    loop.runFor(0ms);
    QApplication::processEvents();
    ASSERT_EQ(tab.view->cards().size(), 3);
    (void)screenshot(*tab.panel, "hooks-long-values");
    expectWithinWidth(*tab.panel);
}

// One Claude Code card with an invalid row, a missing Cursor file and a rejected Copilot file,
// with markup in a command and in the bytes the parser quotes.
TEST(HooksInspectorTab, CardsShowEachFilesVerdict) {
    qtApp();
    testing::Sandbox sandbox;
    platform::RunLoop loop(platform::RunLoop::Clock::virtualTime);
    const platform::ScopedMainRunLoop scoped(loop);
    std::filesystem::create_directories(sandbox.home() + "/.claude");
    std::filesystem::create_directories(sandbox.home() + "/.copilot/hooks");
    testing::writeFile(sandbox.home() + "/.claude/settings.json", R"({"hooks":{
        "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/opt/tvx-hook <b>pre</b>","timeout":10}]}],
        "PreToolUseX":[{"hooks":[{"type":"command","command":"/opt/tvx-hook x"}]}],
        "Stop":[{"hooks":[{"type":"command","command":"someone-else"}]}]}})");
    testing::writeFile(sandbox.home() + "/.copilot/hooks/tervix.json", "<b>not json</b>");

    const auto queue = std::make_shared<testing::RecordingQueue>("hooks");
    HooksInspectorTabController tab(QRect(0, 0, kPanel.width, kPanel.height), queue);
    tab.panel->setGeometry(0, 0, kPanel.width, kPanel.height);
    tab.panel->show();
    QApplication::processEvents();
    EXPECT_TRUE(tab.view->cards().empty()) << "the first read is published once the model's queue has run it";
    queue->drain();
    loop.runFor(0ms);
    QApplication::processEvents();
    const QImage image = screenshot(*tab.panel, "hooks-inspector");

    const auto cards = tab.view->cards();
    ASSERT_EQ(cards.size(), 3);
    const QColor red = tabkit::hueColour(Hue::red);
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
    EXPECT_EQ(first, (QStringList{"PreToolUse", "Bash", "/opt/tvx-hook <b>pre</b>", "10s"}));
    EXPECT_EQ(shownTexts(*rows[1]), (QStringList{"PreToolUseX", QString::fromUtf8("\u2014"), "/opt/tvx-hook x",
                                                 QString::fromUtf8("\u2014")}));
    // A tool tip would read markup as rich text: the whole command shows there as written too.
    QString commandTip;
    for (QLabel* cell : rows[0]->findChildren<QLabel*>())
        if (auto* elided = dynamic_cast<tabkit::ElidedLabel*>(cell)) commandTip = elided->toolTip();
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
    EXPECT_TRUE(rejected->text().contains("last read: '<'")) << rejected->text().toStdString();
    EXPECT_EQ(rejected->palette().color(QPalette::WindowText), red);

    const QStringList header = shownTexts(*tab.panel);
    EXPECT_TRUE(header.contains("Hooks"));
    EXPECT_TRUE(header.contains(kHooksExplanation));
}

}  // namespace
}  // namespace hooks_inspector_tab_test
}  // namespace tervix::app
