// The Activity and Captures tabs over the real programs: the supervisor of the staged bundle runs
// the real policy poller, tvx-hook runs once as Claude Code runs it, both against a fixture
// control plane that also lists captures; the tabs themselves draw off screen in this process.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QRegularExpression>

#include "App/Provisioning/PolicyDaemonInstaller.h"
#include "App/SignIn/ProfileFile.h"
#include "App/Tabs/Activity/ActivityTabController.h"
#include "App/Tabs/Captures/CapturesTabController.h"
#include "App/Tabs/Setup/SetupTab.h"
#include "App/Window/AppDelegate.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Log/Log.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/Tools/ToolTable.h"
#include "Shared/ActivityLog.h"
#include "tests/App/QtTestSupport.h"
#include "tests/support/ActivityEntries.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/ScopedProcessVariable.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace inspection_activity_captures_test {
namespace {

using namespace std::chrono_literals;

const std::string kBundle = tervix::testing::binDir() + "/../Tervix Setup.app";
const std::string kHelpers = kBundle + "/Contents/Helpers";
constexpr const char* kCaptures = "/api/tervix/v1/endpoint/captures/";

// Builds a fixture answer from a status and a body, with every other field left at its default.
testing::FixtureReply reply(int status, std::string body) {
    testing::FixtureReply out;
    out.status = status;
    out.body = std::move(body);
    return out;
}

TEST(InspectionTabs, ActivityShowsTheRunningPollerAndTheLoggedCallsAndCapturesListsTheControlPlanes) {
    testing::Sandbox sandbox;
    // Each scoped variable or override here lasts until the test ends, so this process, the
    // supervisor and the hook all read and write under the sandbox.
    testing::ScopedProcessVariable home("HOME", sandbox.home());
    testing::ScopedProcessVariable root("TERVIX_SANDBOX_ROOT", sandbox.root());
    platform::bundle::ScopedBundleRoot bundle(kBundle);
    // Calls the application makes through the tool table for launchctl and ioreg go to the bundled
    // helpers instead.
    platform::tools::ScopedToolOverride launchctl(platform::tools::kLaunchctl, kHelpers + "/platform/launchctl");
    platform::tools::ScopedToolOverride ioreg(platform::tools::kIoreg, kHelpers + "/platform/ioreg");
    // Collects this process's log lines, so the installer's launchctl message can be checked once
    // the poller has been installed and started.
    auto log = std::make_shared<platform::CapturingLogSink>();
    platform::setLogSink(log);
    app::qtApp();
    // Made the main run loop, so the controllers' refreshes and fetches happen only while
    // loop.runUntil is driving it.
    platform::RunLoop loop;
    platform::ScopedMainRunLoop scoped(loop);

    testing::FixtureControlPlane plane;
    // The policy once, then held polls that end unchanged, as a server's long poll does: answered
    // at once, the poller's own entries would push the hook's out of the newest 120.
    std::atomic<int> polls = 0;
    plane.route("/api/tervix/v1/connect/guard-config/", [&polls](const testing::RecordedRequest&) {
        // The first poll receives tag v1; every later poll is answered 304 after a two-second
        // hold.
        if (++polls == 1) return reply(200, R"({"etag":"v1"})");
        auto unchanged = reply(304, "");
        unchanged.delayMs = 2000;
        return unchanged;
    });
    plane.route("/api/tervix/v1/guard/effective/", reply(200, "{}"));
    // The run id s-1 returned here is the one the hook's steps post must then use in its path.
    plane.route("/api/v1/observe/runs/start/", reply(201, R"({"run_id":"s-1","workflow_id":"wf-1","started_at":""})"));
    plane.route("/api/v1/observe/runs/s-1/steps/", reply(200, "{}"));
    // Two captures: the first has 12 prompt and 34 completion tokens, which becomes "12→34 tok",
    // and the second has tier "full", shown as "FULL"; a count of 2 sets the banner.
    plane.route(kCaptures, reply(200, R"({"captures":[
        {"occurred_at":"2026-12-14T05:06:07.089Z","provider":"openai","host":"api.openai.com","path":"/v1/chat/completions",
         "method":"POST","capture_tier":"redacted","dlp_findings":[{"type":"email","count":2}],"prompt_tokens":12,
         "completion_tokens":34,"process_name":"Cursor Helper","response_body":{"text":"hi"}},
        {"occurred_at":"2026-12-14T05:06:01Z","provider":"anthropic","host":"api.anthropic.com","path":"/v1/messages",
         "capture_tier":"full","response_body":null}],"count":2})"));
    std::filesystem::create_directories(sandbox.home() + "/.tervix");
    const std::string config = sandbox.home() + "/.tervix/config";
    // The claude-code profile carries the key the hook runs under; the connect profile carries
    // tvx_CONNECT, which the captures request must send, and its URL has a trailing slash while
    // the request is still expected at kCaptures.
    ASSERT_TRUE(app::mergeConfig(config, "claude-code", "tvx_AGENT", plane.baseUrl(), "agent-1", ""));
    ASSERT_TRUE(app::mergeConfig(config, "connect", "tvx_CONNECT", plane.baseUrl() + "/", "", ""));

    // The supervisor starts the real poller, which logs its polls.
    app::PolicyDaemonInstaller::installAndStart();
    ASSERT_TRUE(log->contains("launchctl bootstrap → dev.tervix.policy-daemon loaded"));
    // Waits up to 30 seconds for the poller's first activity entry, proving the supervisor really
    // started it.
    ASSERT_TRUE(
        testing::waitFor([] { return !testing::activityEntries(ActivityLog::Component::PolicyDaemon).empty(); }, 30s));

    // One Claude Code event through the real hook, which logs its posts.
    testing::ChildOptions hookRun;
    hookRun.env = sandbox.childEnvironment();
    // The hook finds its platform tools through this variable rather than through the tool table
    // of this process.
    hookRun.env.push_back("TERVIX_PLATFORM_TOOLS=" + kHelpers + "/platform");
    // A SessionStart for session s-1 should lead to a runs/start post and then a steps post, both
    // of which the Activity tab is expected to list.
    hookRun.input = R"({"hook_event_name":"SessionStart","session_id":"s-1","source":"startup","cwd":"/repo"})";
    const auto hook = testing::runChild({kHelpers + "/tvx-hook", "--profile", "claude-code"}, hookRun);
    ASSERT_EQ(hook.exitCode, 0) << hook.err;
    ASSERT_FALSE(testing::activityEntries(ActivityLog::Component::Hook).empty());

    // The Activity tab over the user's logs and the supervisor's launchctl.
    app::ActivityTabController activity(QRect(0, 0, 560, 620));
    activity.panel->show();
    activity.startRefreshing();
    // Runs the loop until the first refresh has been drawn, failing after 30 seconds.
    ASSERT_TRUE(loop.runUntil([&] { return activity.shownCount() == 1; }, 30s));
    const QString text = activity.textView->toPlainText();
    // The pid must be a positive number without a leading zero, so a poller that is not running
    // fails the match.
    EXPECT_TRUE(
        text.contains(QRegularExpression("TervixPolicyDaemon \\(policy long-poll\\)  running  pid [1-9][0-9]*\n")))
        << text.toStdString();
    EXPECT_TRUE(text.contains("tvx-hook (Claude Code per-call)  active (last call ")) << text.toStdString();
    // U+2068 and U+2069 are Unicode isolate marks placed around each method and path in an
    // activity line.
    EXPECT_TRUE(text.contains(
        QString::fromUtf8("] hook    \u2068POST\u2069 \u2068127.0.0.1/api/v1/observe/runs/start/\u2069  201")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(
        QString::fromUtf8("] hook    \u2068POST\u2069 \u2068127.0.0.1/api/v1/observe/runs/s-1/steps/\u2069  200")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(
        QString::fromUtf8("] policy  \u2068GET\u2069 \u2068127.0.0.1/api/tervix/v1/connect/guard-config/\u2069  200")))
        << text.toStdString();

    // The Captures tab with the application's connect credential from the profile file.
    app::AppDelegate delegate;
    // Loading the connect state is what gives the delegate the connect credential that the
    // Captures controller is built with.
    app::SetupTab setup(delegate, {});
    setup.loadConnectState();
    app::CapturesTabController captures(QRect(0, 0, 560, 620), delegate.capturesCredentials());
    captures.panel->show();
    captures.loader.start();
    // Waits until the fetch has ended, then runs one pass of Qt events before the view is read.
    ASSERT_TRUE(loop.runUntil([&] { return !captures.loader.fetching; }, 30s));
    QApplication::processEvents();
    EXPECT_EQ(captures.view->banner()->text(), "Showing the latest 2 captures (refreshes every 10s).");
    ASSERT_EQ(captures.loader.rows.size(), 2u);
    EXPECT_EQ(captures.loader.rows[0].providerUpper, "OPENAI");
    EXPECT_EQ(captures.loader.rows[0].tokensSummary, "12→34 tok");
    EXPECT_EQ(captures.loader.rows[1].captureTier, "FULL");
    const auto requests = plane.requestsTo(kCaptures);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("X-Tvx-Key"), "tvx_CONNECT");
    // The query holds the hardware UUID from the ioreg helper and then limit=50; being longer than
    // the form with an empty UUID shows the UUID was filled in.
    EXPECT_TRUE(requests[0].query.starts_with("hardware_uuid=")) << requests[0].query;
    EXPECT_GT(requests[0].query.size(), std::string("hardware_uuid=&limit=50").size()) << "the stand-in's UUID";
    EXPECT_TRUE(requests[0].query.ends_with("&limit=50"));
    platform::setLogSink(nullptr);
}

}  // namespace
}  // namespace inspection_activity_captures_test
}  // namespace tervix
