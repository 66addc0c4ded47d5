// The interface thread while the Setup tab's Cursor card installs and uninstalls over a
// `~/.cursor/hooks.json` of 120 MB, beside the Hooks tab, which re-reads the hooks files every
// 4 s (that one it finds too large to read; Copilot's holds a string left open for two million
// letters, which the tab shows the parser's reason for), as the window holds both. Then the
// Hooks tab over a Cursor file of 8,000 entries of ours (what a tool that appends one at each
// run leaves), and over one entry whose command is 4,000,000 bytes, each through two refreshes.
// The UI probe's ping is answered on the interface thread; its
// longest round trip while the window only idles, then during each run, is printed with the
// processor time the thread spent while a ping waited. Goal: no step adds more than 100 ms to
// the idle window's longest ping (exit 1 over it).

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "App/Tabs/Hooks/HooksInspectorTabController.h"
#include "App/Tabs/Hooks/HooksModel.h"
#include "App/Tabs/Setup/SetupTab.h"
#include "App/Tabs/Setup/ToolFlows.h"
#include "App/Window/AppDelegate.h"
#include "App/Window/Controls/PopUpButton.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Qt/QtRunLoop.h"
#include "Platform/Qt/UiProbe.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/App/AppTestSupport.h"
#include "tests/App/QtTestSupport.h"
#include "tests/App/UiPinger.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ScopedProcessVariable.h"
#include "tests/support/ScriptedAlerts.h"

namespace {

namespace app = tervix::app;
namespace platform = tervix::platform;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr auto kGoal = 100ms;
constexpr std::size_t kHooksFileBytes = 120u << 20;

// Another tool's entries, then none of ours: the size is what makes the file slow.
std::string bigHooksFile() {
    std::string body = R"({"version":1,"hooks":{"beforeShellExecution":[)";
    const std::string entry = R"({"command":"/usr/local/bin/other-tool audit --shell --verbose","timeout":30})";
    body.reserve(kHooksFileBytes + entry.size() + 16);
    for (bool first = true; body.size() < kHooksFileBytes; first = false)
        body += (first ? "" : ",") + entry;
    return body + "]}}";
}

// `count` entries of ours, as a tool that appends one at each run leaves them.
std::string manyOwnEntries(int count) {
    std::string body = R"({"version":1,"hooks":{"beforeShellExecution":[)";
    for (int i = 0; i < count; ++i)
        body += (i == 0 ? "" : ",") + std::string(R"({"command":"tvx-hook --app cursor","timeout":30})");
    return body + "]}}";
}

// Runs the interface thread's events, as the application's loop does, until `done`.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 300s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

struct Figure {
    const char* name;
    std::chrono::milliseconds longest;
    std::chrono::milliseconds busy;
};

}  // namespace

int main() {
    app::qtApp();
    app::AppSandbox sandbox;
    const tervix::testing::ScopedProcessVariable home("HOME", sandbox.home());
    const tervix::testing::ScopedProcessVariable root("TERVIX_SANDBOX_ROOT", sandbox.root());
    const std::string hook = sandbox.home() + "/Apps/Tervix Setup.app/Contents/Helpers/tvx-hook";
    stdfs::create_directories(stdfs::path(hook).parent_path());
    stdfs::create_hard_link(tervix::testing::binDir() + "/tvx-hook", hook);
    const platform::bundle::ScopedBundleRoot bundleRoot(sandbox.home() + "/Apps/Tervix Setup.app");
    stdfs::create_directories(sandbox.home() + "/.cursor");
    tervix::testing::writeFile(sandbox.home() + "/.cursor/hooks.json", bigHooksFile());
    stdfs::create_directories(sandbox.home() + "/.copilot/hooks");
    tervix::testing::writeFile(sandbox.home() + "/.copilot/hooks/tervix.json",
                               R"({"version":1,"hooks":{},"x":")" + std::string(2'000'000, 'a'));

    tervix::testing::FixtureControlPlane plane;
    plane.route("/api/v1/connect/agents/", app::reply(200, R"([{"slug":"a1","name":"Alpha"}])"));
    plane.route("/api/v1/connect/agents/a1/create-hook-key/", app::reply(201, R"({"api_key":"tvx_hook_NEWKEY12345"})"));

    platform::RunLoop loop;
    const platform::ScopedMainRunLoop scoped(loop);
    platform::qt::installRunLoop(loop);

    app::AppDelegate delegate;
    QWidget window;
    window.resize(560, 620);
    window.show();
    app::SetupTab::Hooks tabHooks;
    tabHooks.panel = [&] { return &window; };
    tabHooks.listAgents = [](const std::string&, const std::string&) { return std::vector<app::RemoteAgent>{}; };
    app::SetupTab tab(delegate, std::move(tabHooks));
    tervix::testing::ScriptedAlerts alerts;
    app::ToolFlows::Hooks hooks;
    hooks.renderSetupTab = [&] { tab.renderSetupTab(); };
    hooks.mainWindow = [&] { return &window; };
    hooks.alerts = &alerts;
    hooks.environment.computerName = [] { return std::string("Mac"); };
    hooks.environment.installAndStart = [] {};
    hooks.environment.runChecks = [](std::string_view) { return std::vector<app::NativeHealthCheck::Record>{}; };
    // The agents' restart is the host's own; the stand-in answers it at once.
    hooks.environment.runTool = [](const std::string& program, const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds bound, const platform::tools::ToolOptions& options) {
        if (program.ends_with("launchctl")) {
            platform::tools::ToolRun run;
            run.started = true;
            run.exitStatus = 0;
            return run;
        }
        return platform::tools::runTool(program, arguments, bound, options);
    };
    app::ToolFlows flows(delegate, std::move(hooks));
    delegate.connectApiKey = "tvx_connect_KEY0001";
    delegate.connectApiUrl = plane.baseUrl();
    delegate.cachedAgents = {{"a1", "Alpha", "cursor"}};
    delegate.currentStatus.detectionComplete = true;
    tab.renderSetupTab();

    std::string error;
    const auto probe = platform::qt::UiProbe::listen(sandbox.home() + "/probe.sock", {}, error);
    if (!probe) {
        std::fprintf(stderr, "no UI probe: %s\n", error.c_str());
        return 2;
    }
    tervix::testing::UiPinger pinger(sandbox.home() + "/probe.sock");
    std::vector<Figure> figures;
    const auto measure = [&](const char* name, const std::function<void()>& start, const std::function<bool()>& done) {
        if (!runUntil([&] { return pinger.answered() > 0 || pinger.failed(); })) return false;
        pinger.restart();
        start();
        const bool ended = runUntil(done);
        const int before = pinger.answered();
        const bool pinged = runUntil([&] { return pinger.answered() > before + 1 || pinger.failed(); });
        figures.push_back({name, pinger.longest(), pinger.longestBusy()});
        return ended && pinged && !pinger.failed();
    };
    const auto runEnded = [&] { return !delegate.toolRunsInFlight.contains("cursor"); };

    const auto idleFor = [&](std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        return [end] { return std::chrono::steady_clock::now() > end; };
    };
    // Until the Hooks tab's Cursor card says `status`, then through two more refreshes.
    std::unique_ptr<app::HooksInspectorTabController> hooksTab;
    const auto cursorReadThenTwoRefreshes = [&](std::string status) {
        return [&, status, end = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
            if (!end && hooksTab->model.reports().size() == 3 &&
                app::statusText(hooksTab->model.reports()[1]) == status)
                end = std::chrono::steady_clock::now() + 2 * app::HooksModel::kRefreshInterval + 500ms;
            return end && std::chrono::steady_clock::now() > *end;
        };
    };
    // The window idle, then with the Hooks tab shown: its first read and two refreshes.
    bool ok = measure(
        "idle", [] {}, idleFor(2s));
    ok = ok && measure(
                   "hooks tab",
                   [&] {
                       hooksTab = std::make_unique<app::HooksInspectorTabController>(QRect(0, 0, 560, 620));
                       hooksTab->panel->show();
                   },
                   cursorReadThenTwoRefreshes("too large to inspect"));
    ok = ok && measure(
                   "install",
                   [&] {
                       auto* picker = static_cast<app::PopUpButton*>(delegate.perToolAgentPickers["cursor"].data());
                       for (int i = 0; i < picker->count(); ++i)
                           if (picker->representedObject(i) == "a1") picker->setCurrentIndex(i);
                       flows.installToolClicked("cursor");
                   },
                   runEnded);
    ok = ok && measure(
                   "uninstall",
                   [&] {
                       alerts.answer(0);
                       flows.uninstallToolClicked("cursor");
                   },
                   runEnded);
    // The bench writes these files beside the interface thread: replacing the 120 MB one waits on
    // the file system for 100-200 ms, none of it the window's.
    const std::string cursorFile = sandbox.home() + "/.cursor/hooks.json";
    const std::string manyEntries = manyOwnEntries(8000);
    const std::string longCommand =
        R"({"version":1,"hooks":{"stop":[{"command":"tvx-hook )" + std::string(4'000'000 - 9, 'a') + R"("}]}})";
    std::jthread writer;
    const auto writeCursorFile = [&](const std::string& text) {
        writer = std::jthread([&cursorFile, &text] { tervix::testing::writeFile(cursorFile, text); });
    };
    ok = ok && measure(
                   "hooks 8000", [&] { writeCursorFile(manyEntries); },
                   cursorReadThenTwoRefreshes("8000 hooks \u00b7 all valid"));
    ok = ok && measure(
                   "hooks 4 MB", [&] { writeCursorFile(longCommand); },
                   cursorReadThenTwoRefreshes("1 hooks \u00b7 all valid"));
    pinger.finish();
    runUntil([&] { return pinger.finished(); });
    pinger.stop();

    bool met = ok;
    const auto idle = figures.empty() ? 0ms : figures.front().longest;
    for (const Figure& figure : figures) {
        const auto over = figure.longest - idle;
        std::printf("%-10s longest ping %5lld ms  interface thread busy %5lld ms  over idle %5lld ms\n", figure.name,
                    static_cast<long long>(figure.longest.count()), static_cast<long long>(figure.busy.count()),
                    static_cast<long long>(over.count()));
        if (over > kGoal) met = false;
    }
    std::printf("cursor card: %s\n", delegate.perToolMessageLabels["cursor"]->text().toUtf8().constData());
    if (!ok) std::fprintf(stderr, "a run or the pings did not finish\n");
    if (!hooksTab || hooksTab->model.reports().size() != 3) ok = met = false;
    std::printf("goal: at most %lld ms over idle: %s\n", static_cast<long long>(kGoal.count()),
                met ? "met" : "NOT met");
    return met ? 0 : 1;
}
