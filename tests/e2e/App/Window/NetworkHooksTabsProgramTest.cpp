// The Hooks and Network tabs (their real controllers, drawn off screen in this process) over
// what the real programs leave behind: the hooks files that tvx-hook and the Claude Code
// installer write, and the system-extension and network-configuration stand-ins.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "App/Provisioning/TervixHookInstaller.h"
#include "App/Tabs/Hooks/HooksInspectorTabController.h"
#include "App/Tabs/Network/NetworkMonitorTabController.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/NetworkExtension/NEConfigurations.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/SystemExtensions/testing/SystemExtensionsTestDriver.h"
#include "tests/App/QtTestSupport.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ExtensionBundleFixture.h"
#include "tests/support/NamespacedPeers.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RecordingQueue.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace network_hooks_tabs_program_test {
namespace {

using namespace std::chrono_literals;

// The programs and the staged bundle are all found relative to the build's binary directory, so
// the test exercises the same build it checks.
const std::string kBin = tervix::testing::binDir();
const std::string kStagedBundle = kBin + "/../Tervix Setup.app";
// Both tab controllers are drawn off screen in this fixed frame. Nothing here depends on its size
// beyond giving the views a place to lay out.
const QRect kFrame(0, 0, 880, 560);

// How many entries of the file run tvx-hook, counted by python over the file's own JSON.
int hookEntriesByPython(const std::string& path, bool grouped) {
    // A grouped file (Claude Code's shape) maps each event to groups, and each group holds a
    // "hooks" list. A flat file (Cursor, Copilot) maps each event straight to its list of entries.
    const std::string entries = grouped ? "[e for gs in d['hooks'].values() for g in gs for e in g['hooks']]"
                                        : "[e for es in d['hooks'].values() for e in es]";
    // The path goes in as argv[1], so no quoting of the path is needed inside the script. The
    // script prints how many entries have "tvx-hook" in their command.
    const auto run = testing::runChild({"python3", "-c",
                                        "import json,sys\nd=json.load(open(sys.argv[1]))\n"
                                        "print(sum('tvx-hook' in e['command'] for e in " +
                                            entries + "))",
                                        path});
    // This is EXPECT rather than ASSERT because the function returns a value. If python fails,
    // atoi reads its empty output as 0, and the caller's EXPECT_GT then also fails.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return std::atoi(run.out.c_str());
}

// Python's json.tool serves as the reference parser: exit code 0 means it accepted the file.
bool pythonAccepts(const std::string& path) {
    return testing::runChild({"python3", "-m", "json.tool", path}).exitCode == 0;
}

// Broken copies of a good file, each as a person's or a tool's mistake would leave it.
std::vector<std::pair<std::string, std::string>> brokenCopies(const std::string& good) {
    // Both positions assume the good file contains a quote and a closing brace. For {"a":1},
    // lastBrace is 6 and firstQuote is 1, which gives {"a":1,} for the trailing comma, {'a":1} for
    // the single quote, and {"\xffa":1} for the invalid UTF-8 copy.
    const size_t lastBrace = good.rfind('}');
    const size_t firstQuote = good.find('"');
    return {
        {"intact", good},
        {"cut in half", good.substr(0, good.size() / 2)},
        {"trailing comma", good.substr(0, lastBrace) + ",}" + good.substr(lastBrace + 1)},
        {"empty", ""},
        {"comment line", "// wired by hand\n" + good},
        {"single quote", good.substr(0, firstQuote) + "'" + good.substr(firstQuote + 1)},
        {"invalid UTF-8", good.substr(0, firstQuote + 1) + "\xff" + good.substr(firstQuote + 1)},
        {"two documents", good + good},
        {"only a number", "42"},
    };
}

TEST(NetworkHooksTabsProgram, HooksTabShowsTheRealInstallersEntriesAndJudgesFilesAsPythonDoes) {
    // Every file below is written under the sandbox's home, and the tab's reports must point at
    // exactly those paths.
    testing::Sandbox sandbox;
    // The built tvx-hook runs as a child in the sandbox environment and writes the Cursor and
    // Copilot files.
    for (const char* option : {"--install-cursor", "--install-copilot"}) {
        testing::ChildOptions options;
        options.env = sandbox.childEnvironment();
        const auto run = testing::runChild({kBin + "/tvx-hook", option}, options);
        ASSERT_EQ(run.exitCode, 0) << option << ": " << run.err;
    }
    {
        // The bundle root applies only inside these braces, so the Claude Code install uses the
        // staged bundle and nothing after it does.
        const platform::bundle::ScopedBundleRoot root(kStagedBundle);
        ASSERT_TRUE(app::TervixHookInstaller::install("claude-code", true));
    }
    // The order matches the order of the tab's reports: Claude Code, Cursor, Copilot.
    const std::string files[] = {sandbox.home() + "/.claude/settings.json", sandbox.home() + "/.cursor/hooks.json",
                                 sandbox.home() + "/.copilot/hooks/tervix.json"};

    app::qtApp();
    // The loop runs on virtual time, so stepping it by the refresh interval below moves the tab's
    // timers on without waiting in real time.
    platform::RunLoop loop(platform::RunLoop::Clock::virtualTime);
    const platform::ScopedMainRunLoop scoped(loop);
    // The tab's background work goes to this queue. The test drains the queue and then runs the
    // loop for zero time, so the results posted back reach the model before it is checked.
    const auto queue = std::make_shared<testing::RecordingQueue>("hooks");
    app::HooksInspectorTabController tab(kFrame, queue);
    queue->drain();
    loop.runFor(0ms);
    // There is one report per tool, in the same order as files.
    ASSERT_EQ(tab.model.reports().size(), 3u);
    std::vector<std::string> installed;
    for (size_t i = 0; i < 3; ++i) {
        const app::HookToolReport& report = tab.model.reports()[i];
        SCOPED_TRACE(report.tool);
        EXPECT_EQ(report.path, files[i]);
        // Only index 0, Claude Code's settings.json, uses the grouped shape.
        const int written = hookEntriesByPython(files[i], i == 0);
        EXPECT_GT(written, 0);
        // EXPECT_GT above stops a count of zero on both sides from passing without checking
        // anything.
        EXPECT_EQ(report.entries.size(), static_cast<size_t>(written));
        EXPECT_EQ(report.invalidCount(), 0u);
        // With written = 2, for example, the expected status is "2 hooks · all valid".
        const std::string status = std::to_string(written) + " hooks \u00b7 all valid";
        EXPECT_EQ(app::statusText(report), status);
        installed.push_back(status);
        // The card's label named "status" must show the same text the model produces.
        EXPECT_EQ(tab.view->cards()[static_cast<int>(i)]->findChild<QLabel*>("status")->text().toStdString(), status);
    }

    // The tab rejects exactly the copies the python parser rejects, and lists the entries of
    // every copy it accepts.
    for (size_t i = 0; i < 3; ++i) {
        const std::string good = testing::readFile(files[i]);
        for (const auto& [name, bytes] : brokenCopies(good)) {
            SCOPED_TRACE(files[i] + ": " + name);
            testing::writeFile(files[i], bytes);
            // The model only sees the new bytes after a refresh, so the loop advances one full
            // refresh interval before the queue is drained.
            loop.runFor(app::HooksModel::kRefreshInterval);
            queue->drain();
            loop.runFor(0ms);
            const app::HookToolReport& report = tab.model.reports()[i];
            // Python judges the same bytes the tab just read.
            const bool accepted = pythonAccepts(files[i]);
            EXPECT_EQ(!report.parseError.has_value(), accepted) << report.parseError.value_or("");
            // A copy python accepts but that is not the intact file has no tvx-hook entries to
            // list. For example, "42" is valid JSON, so its expected status is "no Tervix hooks".
            const std::string shown = name == "intact" ? installed[i] : "no Tervix hooks";
            EXPECT_EQ(app::statusText(report), accepted ? shown : "file rejected");
        }
        // Restores the good file so the later tools' loops start from an intact setup.
        testing::writeFile(files[i], good);
    }
}

// The tab's buttons take the real managers through the stand-ins: the activation requests
// are approved through the stand-in tool as a person would, the filter configuration is saved,
// and the real proxy extension (in a network namespace of the test's own) brings the tunnel up.
TEST(NetworkHooksTabsProgram, NetworkTabButtonsInstallAndSwitchOnTheRealManagers) {
    std::string whyNot;
    const auto ns = testing::NetNamespace::create(whyNot);
    // This needs a network namespace of the test's own. When one cannot be made, the test is
    // skipped with the reason create() gave.
    if (!ns) GTEST_SKIP() << "Skipped: " << whyNot;
    testing::Sandbox sandbox;
    // Both extensions are staged at version "3" inside a bundle at the sandbox's /Applications
    // path.
    testing::ExtensionBundleFixture bundle(sandbox.hostPath("/Applications/Tervix Setup.app"));
    bundle.stage(app::networkmonitor::kFilterExtensionID, "3");
    bundle.stage(app::networkmonitor::kProxyExtensionID, "3");
    platform::sysext::testing::SystemExtensionsTestDriver driver(kBin + "/platform/systemextensionsctl", sandbox.root(),
                                                                 sandbox.home() + "/driver");
    const std::string directory = sandbox.hostPath("/Library/Preferences/dev.tervix.networkextension");
    platform::NEConfigurations::setSharedForTesting(platform::makeSavedConfigurations(directory));
    // The real proxy extension runs inside the namespace, and the test cannot continue unless it
    // started.
    testing::NamespacedExtension extension(*ns, kBin + "/TervixProxyExtension", sandbox.childEnvironment());
    ASSERT_TRUE(extension.started());

    app::qtApp();
    // This loop uses the default clock, so runUntil and runFor below wait in real time while the
    // child programs act.
    platform::RunLoop loop;
    const platform::ScopedMainRunLoop scoped(loop);
    {
        app::NetworkMonitorTabController tab(kFrame);
        QPushButton* primary = tab.view->primaryButton();
        QPushButton* interception = tab.view->proxyButton();
        // Joins the first three status values with " | ". In the flow below they follow, in order,
        // the filter extension's install state, whether the filter is on, and the proxy
        // extension's state, for example "Installed | Off | Installing…".
        const auto values = [&] {
            QStringList out;
            for (QLabel* value : tab.view->statusCard()->findChildren<QLabel*>("statusValue"))
                out << value->text();
            return out.mid(0, 3).join(" | ").toStdString();
        };
        // Returns whether the shown values were reached within 20 s, so ASSERT_TRUE can stop the
        // test. The failure message includes the values actually shown.
        const auto waitFor = [&](const std::string& shown) {
            const bool reached = loop.runUntil([&] { return values() == shown; }, 20s);
            EXPECT_TRUE(reached) << values() << " instead of " << shown;
            return reached;
        };

        // Unmanaged: the proxy extension's activation was asked for at construction.
        ASSERT_TRUE(waitFor("Not installed | Off | Installing\u2026"));
        // Interception stays disabled while the proxy extension is not installed.
        EXPECT_FALSE(interception->isEnabled());
        EXPECT_EQ(primary->text(), "Install System Extension");
        primary->click();
        ASSERT_TRUE(waitFor("Installing\u2026 | Off | Installing\u2026"));
        // The filter's activation request is approved only after the click, so the values first
        // show "Installing…" for it.
        ASSERT_TRUE(driver.approve(app::networkmonitor::kFilterExtensionID));
        ASSERT_TRUE(waitFor("Installed | Off | Installing\u2026"));
        EXPECT_EQ(primary->text(), "Enable Filter");
        primary->click();
        ASSERT_TRUE(waitFor("Installed | On | Installing\u2026"));
        EXPECT_EQ(primary->text(), "Filter Active");
        EXPECT_FALSE(primary->isEnabled());
        // Once the filter is on, the hint names the subsystem it streams flow events to.
        EXPECT_EQ(tab.view->hintLabel()->text(), "Streaming flow events to subsystem dev.tervix.setup.flowmonitor");

        // This approves the proxy request made at construction. Only then does the third value
        // become "Ext installed" and the interception button become usable.
        ASSERT_TRUE(driver.approve(app::networkmonitor::kProxyExtensionID));
        ASSERT_TRUE(waitFor("Installed | On | Ext installed"));
        EXPECT_EQ(interception->text(), "Enable Interception");
        interception->click();
        ASSERT_TRUE(waitFor("Installed | On | On"));
        EXPECT_EQ(interception->text(), "Interception On");

        // Another refresh of the system's listing keeps both installed.
        loop.runFor(6s);
        // The values must be unchanged after six real seconds of refreshes.
        EXPECT_EQ(values(), "Installed | On | On");
    }
    // The shared configurations are cleared only after the braces have destroyed the tab.
    platform::NEConfigurations::setSharedForTesting(nullptr);
}

}  // namespace
}  // namespace network_hooks_tabs_program_test
}  // namespace tervix
