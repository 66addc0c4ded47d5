/*
 * Runs the Activity and Captures tabs as real Qt widgets on a run loop with virtual time, checking
 * the text and colours they show, how refreshes and tab switches behave, and that values from logs
 * or servers cannot reorder the text around them. TabViews owns the loop and installs it as the
 * main one. settle runs whatever is due and then Qt's pending events. refreshed waits until the
 * Activity controller's shown count rises, because its model is read off the interface thread.
 * CapturesView adds a fixture control plane reached over a real HTTP transport, and a Captures
 * controller whose credentials come from a member that tests can clear. The pixel checks compare
 * screenshots with the colour that each role maps to.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "App/Tabs/Activity/ActivityTabController.h"
#include "App/Tabs/Captures/CapturesTabController.h"
#include "App/Tabs/Kit/TabKit.h"
#include "App/Tabs/Setup/SetupTabModel.h"
#include "App/Tabs/Trouble/TroubleTabModel.h"
#include "App/Window/MainWindow.h"
#include "App/Window/ShellLayout.h"
#include "App/Window/WindowShell.h"
#include "Platform/Http/CurlHttpTransport.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/Time/Iso8601.h"
#include "tests/App/AppTestSupport.h"
#include "tests/App/QtTestSupport.h"
#include "tests/App/Tabs/TabWidgetChecks.h"

namespace tervix::app {
namespace activity_captures_view_test {
namespace {

using namespace std::chrono_literals;

// The panel's size inside the standard window, so each tab is laid out as it would be in the
// shell.
const Frame kPanel = shell::panel(kWindowWidth, kWindowHeight);
const QRect kFrame(0, 0, kPanel.width, kPanel.height);
// A key whose text must never appear among the shown labels.
constexpr const char* kKey = "tvx_SCREEN_KEY_42";

class TabViews : public ::testing::Test {
protected:
    // With virtual time, runFor advances the loop without real waiting. qtApp is called before any
    // test builds a widget.
    TabViews() : loop(platform::RunLoop::Clock::virtualTime), scoped(loop) { qtApp(); }

    // Shows the panel and then settles it, so its layout and first paint are done before a test
    // reads geometry.
    void show(QWidget* panel) {
        panel->show();
        settle();
    }
    // runFor(0ms) runs what is due now without moving time; processEvents then lets Qt deliver
    // what that work posted.
    void settle() {
        loop.runFor(0ms);
        QApplication::processEvents();
    }
    // Until the tab shows a refresh it had not shown before: it is read in the background, where
    // three launchd queries, each bounded at 2 s, may queue behind a loaded machine's other work;
    // the bound only tells that from a refresh that never comes.
    void refreshed(ActivityTabController& activity) { refreshedSince(activity, activity.shownCount()); }
    // The same, counted from `before`: a refresh the caller set going may already be shown.
    void refreshedSince(ActivityTabController& activity, int before) {
        ASSERT_TRUE(loop.runUntil([&] { return activity.shownCount() > before; }, 60s));
        settle();
    }

    // Declared before `scoped`, which the constructor builds from it, since members are built in
    // declaration order.
    platform::RunLoop loop;
    platform::ScopedMainRunLoop scoped;
    testing::TempDir dir;
};

// The pixel at the middle of the character at `position` of the text view, in `image` of `root`.
QColor glyphColour(QWidget& root, const QImage& image, QTextEdit& view, int position) {
    // cursorRect gives the caret's rectangle at `position`, whose left edge is where that
    // character starts.
    QTextCursor cursor(view.document());
    cursor.setPosition(position);
    const QRect at = view.cursorRect(cursor);
    // Half a bullet's advance in the regular font, plus one pixel, lands inside the glyph rather
    // than on its edge.
    const int advance = QFontMetrics(ActivityTabController::fontOf(FontRole::regular)).horizontalAdvance(u'●');
    // Maps from the view's viewport to `root`, the widget the image was grabbed from.
    const QPoint centre = view.viewport()->mapTo(&root, QPoint(at.left() + advance / 2 + 1, at.center().y()));
    return image.pixelColor(centre);
}

// Four logs with mixed outcomes; the hook's entry is 5 s old, so the hook's row shows it as
// active.
TEST_F(TabViews, ActivityTab_AgentsHookAndMixedCalls) {
    const std::string logs = dir / "logs";
    std::filesystem::create_directories(logs);
    // Timestamps count back from the system clock, not from the loop's virtual time.
    const auto now = std::chrono::system_clock::now();
    const auto ts = [&](int secondsAgo) {
        return platform::iso8601::withMilliseconds(now - std::chrono::seconds(secondsAgo));
    };
    testing::writeFile(
        logs + "/hook.activity.jsonl",
        R"({"ts":")" + ts(5) +
            R"(","method":"POST","url":"https://cp.example/api/v1/observe/runs/start/","status":201,"ms":41,"bytes":96})" +
            "\n");
    testing::writeFile(
        logs + "/policy-daemon.activity.jsonl",
        R"({"ts":")" + ts(20) +
            R"(","method":"GET","url":"https://cp.example/api/tervix/v1/connect/guard-config/","status":304,"ms":30012,"bytes":0})" +
            "\n" + R"({"ts":")" + ts(15) +
            R"(","method":"GET","url":"https://cp.example/api/tervix/v1/guard/effective/","status":503,"ms":12,"bytes":40})" +
            "\n");
    // The flow log carries markup in a summary and an error longer than 50 characters.
    testing::writeFile(
        logs + "/flow-uploader.activity.jsonl",
        R"({"ts":")" + ts(12) +
            R"(","method":"POST","url":"https://cp.example/api/tervix/v1/endpoint/flows/","status":404,"ms":8,"bytes":22,"summary":"<b>3 flows</b>"})" +
            "\n" + R"({"ts":")" + ts(10) +
            R"(","method":"POST","url":"https://cp.example/api/tervix/v1/endpoint/health/","status":0,"ms":20001,"bytes":0,"error":"Could not connect to the server. The network connection was lost before any answer came"})" +
            "\n");
    // The policy daemon answers running, the flow uploader loaded, and the cowork watcher, missing
    // from the map, not loaded.
    ActivityTabController activity(kFrame, ActivityTabModel(logs, [](const std::string& label) {
                                       const std::map<std::string, LaunchctlStatus> states{
                                           {"dev.tervix.policy-daemon", {"running", 4321}},
                                           {"dev.tervix.flow-uploader", {"loaded", 0}}};
                                       const auto it = states.find(label);
                                       return it == states.end() ? LaunchctlStatus{"not loaded", 0} : it->second;
                                   }));
    show(activity.panel);
    activity.startRefreshing();
    // startRefreshing sets the first refresh going, and refreshed waits until it is shown.
    refreshed(activity);
    const QString text = activity.textView->toPlainText();
    // Markup in the summary shows as written, and the long error is cut after its 50th character,
    // inside "conne".
    for (const char* expected :
         {"PROCESS STATUS", "  ● tvx-hook (Claude Code per-call)  active (last call ", "s ago)",
          "  ● TervixPolicyDaemon (policy long-poll)  running  pid 4321",
          "  ● TervixFlowUploader (network flow ingest)  loaded (xpcproxy — waiting)",
          "  ● TervixCoworkWatcher (cowork audit tail)  not loaded", "LIVE TAIL  (newest first · auto-refresh 2s)",
          "] hook    \u2068POST\u2069 \u2068cp.example/api/v1/observe/runs/start/\u2069  201  41ms  96B",
          "] flow    \u2068POST\u2069 \u2068cp.example/api/tervix/v1/endpoint/health/\u2069  ERR  (\u2068Could not "
          "connect to the server. The network conne\u2069)",
          "] flow    \u2068POST\u2069 \u2068cp.example/api/tervix/v1/endpoint/flows/\u2069  404  8ms  \u2068<b>3 "
          "flows</b>\u2069",
          "] policy  \u2068GET\u2069 \u2068cp.example/api/tervix/v1/guard/effective/\u2069  503  12ms  40B",
          "] policy  \u2068GET\u2069 \u2068cp.example/api/tervix/v1/connect/guard-config/\u2069  304  30012ms  0B",
          "  (last refresh "})
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected << "\n" << text.toStdString();
    // Newest first.
    EXPECT_LT(text.indexOf("runs/start"), text.indexOf("endpoint/health"));
    // Across logs too: the flow entry from 12 s ago comes before the policy entry from 15 s ago.
    EXPECT_LT(text.indexOf("endpoint/flows"), text.indexOf("guard/effective"));

    // The screenshot is needed for the pixel checks on each bullet below.
    const QImage image = screenshot(*activity.panel, "activity-mixed");
    // Green for running or active, yellow for loaded, red for not loaded.
    const std::pair<const char*, ColourRole> bullets[] = {
        {"tvx-hook", ColourRole::green},
        {"TervixPolicyDaemon", ColourRole::green},
        {"TervixFlowUploader", ColourRole::yellow},
        {"TervixCoworkWatcher", ColourRole::red},
    };
    for (const auto& [row, role] : bullets) {
        // Each row reads two spaces, the bullet, a space and then the name, so the bullet is two
        // characters before the name.
        const int bullet = text.indexOf(QString::fromUtf8(row)) - 2;
        ASSERT_EQ(text.at(bullet), u'●') << row;
        QTextCursor cursor(activity.textView->document());
        // A cursor's charFormat describes the character just before it, so bullet + 1 reads the
        // bullet's own format.
        cursor.setPosition(bullet + 1);
        EXPECT_EQ(cursor.charFormat().foreground().color(), ActivityTabController::colourOf(role)) << row;
        // The drawn pixel is compared within 40 of the role colour, besides the exact check on the
        // format.
        EXPECT_TRUE(near(glyphColour(*activity.panel, image, *activity.textView, bullet),
                         ActivityTabController::colourOf(role), 40))
            << row;
    }
    // The status figures and ERR in their colours.
    const std::pair<const char*, ColourRole> figures[] = {
        {"201", ColourRole::green},  {"ERR", ColourRole::red},  {"404", ColourRole::red},
        {"503", ColourRole::yellow}, {"304", ColourRole::grey},
    };
    for (const auto& [figure, role] : figures) {
        QTextCursor cursor(activity.textView->document());
        // The figure sits between two-space gaps; +3 puts the cursor after the figure's first
        // character, so charFormat reads that character.
        cursor.setPosition(text.indexOf(QString("  ") + figure + "  ") + 3);
        EXPECT_EQ(cursor.charFormat().foreground().color(), ActivityTabController::colourOf(role)) << figure;
    }
}

// A logs folder that does not exist and a query that always answers not loaded.
TEST_F(TabViews, ActivityTab_NoLogs) {
    ActivityTabController activity(kFrame, ActivityTabModel(dir / "none", [](const std::string&) {
                                       return LaunchctlStatus{"not loaded", 0};
                                   }));
    show(activity.panel);
    activity.startRefreshing();
    refreshed(activity);
    const QString text = activity.textView->toPlainText();
    EXPECT_TRUE(text.contains(kNoActivityText));
    // All three daemons read not loaded, and the hook, with no log, is idle.
    EXPECT_EQ(text.count("not loaded"), 3);
    EXPECT_TRUE(text.contains(kHookIdleText));
    const QImage image = screenshot(*activity.panel, "activity-no-logs");
    // The idle hook's bullet is drawn grey and a not-loaded daemon's red.
    const int bullet = text.indexOf("TervixCoworkWatcher") - 2;
    EXPECT_TRUE(near(glyphColour(*activity.panel, image, *activity.textView, bullet),
                     ActivityTabController::colourOf(ColourRole::red), 40));
    EXPECT_TRUE(near(glyphColour(*activity.panel, image, *activity.textView, text.indexOf("tvx-hook") - 2),
                     ActivityTabController::colourOf(ColourRole::grey), 40));
}

// The text is rebuilt every 2 s; the reader's scroll position and selection stay.
TEST_F(TabViews, ActivityTab_RefreshKeepsScrollPositionAndSelection) {
    // 120 entries, 81 to 200 seconds old, make the text tall enough to scroll.
    const std::string logs = dir / "logs";
    std::filesystem::create_directories(logs);
    std::string lines;
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < 120; ++i)
        lines +=
            R"({"ts":")" + platform::iso8601::withMilliseconds(now - std::chrono::seconds(200 - i)) +
            R"(","method":"GET","url":"https://cp.example/api/tervix/v1/connect/guard-config/","status":304,"ms":12,"bytes":0})" +
            "\n";
    testing::writeFile(logs + "/policy-daemon.activity.jsonl", lines);
    ActivityTabController activity(kFrame, ActivityTabModel(logs, [](const std::string&) {
                                       return LaunchctlStatus{"not loaded", 0};
                                   }));
    show(activity.panel);
    activity.startRefreshing();
    refreshed(activity);
    QScrollBar* bar = activity.textView->verticalScrollBar();
    // The view must scroll well past 300, or holding that position would prove nothing.
    ASSERT_GT(bar->maximum(), 300);
    QTextCursor selected(activity.textView->document());
    // Selects characters 900 to 960 of the document.
    selected.setPosition(900);
    selected.setPosition(960, QTextCursor::KeepAnchor);
    activity.textView->setTextCursor(selected);
    bar->setValue(300);
    const QString chosen = activity.textView->textCursor().selectedText();
    // Two seconds of virtual time bring the next tick; refreshedSince counts from 1 because the
    // first refresh has already been shown.
    loop.runFor(2s);
    refreshedSince(activity, 1);
    // Exactly one more refresh was shown, and it moved neither the scroll position nor the
    // selected text.
    EXPECT_EQ(activity.shownCount(), 2);
    EXPECT_EQ(bar->value(), 300);
    EXPECT_EQ(activity.textView->textCursor().selectedText(), chosen);
}

// launchd is asked off the interface thread: while its answer hangs the window goes on, ticks
// in the meantime are dropped, and the answer is shown once it comes.
TEST_F(TabViews, ActivityTab_AHungLaunchdQueryNeverHoldsTheWindow) {
    // Every query blocks on `released` until the test sets the promise.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::mutex guard;
    std::vector<std::thread::id> askedOn;
    // Each query records the thread it ran on under `guard`, since queries run on a worker thread.
    ActivityTabController activity(kFrame, ActivityTabModel(dir / "none", [&](const std::string&) {
                                       {
                                           const std::lock_guard lock(guard);
                                           askedOn.push_back(std::this_thread::get_id());
                                       }
                                       // Bounded, so a query made on this thread cannot hang the test.
                                       (void)released.wait_for(5s);
                                       return LaunchctlStatus{"running", 7};
                                   }));
    show(activity.panel);
    activity.startRefreshing();
    // Four seconds of virtual time: the refresh at start plus ticks at 2 s and 4 s make three
    // counted, yet none is shown while the first query hangs.
    loop.runFor(4s);
    EXPECT_EQ(activity.refreshCount(), 3);
    EXPECT_EQ(activity.shownCount(), 0);
    // Releasing lets the hung refresh finish, and its answer is then shown.
    release.set_value();
    refreshed(activity);
    EXPECT_TRUE(activity.textView->toPlainText().contains("running  pid 7"));
    const std::lock_guard lock(guard);
    ASSERT_EQ(askedOn.size(), 3u);  // one refresh: the two ticks during it were dropped
    // The test runs on the interface thread, so every query must report a different thread.
    for (const auto& thread : askedOn)
        EXPECT_NE(thread, std::this_thread::get_id());
}

// The badges: a type without its own meta-object is told apart by its C++ type.
std::vector<CaptureBadge*> badgesIn(QWidget& root) {
    // findChildren<QLabel*> finds the badges as labels, and dynamic_cast keeps only the
    // CaptureBadge ones.
    std::vector<CaptureBadge*> out;
    for (QLabel* label : root.findChildren<QLabel*>())
        if (auto* badge = dynamic_cast<CaptureBadge*>(label)) out.push_back(badge);
    return out;
}

// A badge's background just inside its left edge, where only padding is drawn.
void expectBadge(QWidget& root, const QImage& image, CaptureBadge* badge) {
    // Two pixels in from the left edge, halfway down.
    const QPoint origin = badge->mapTo(&root, QPoint(0, 0));
    const QColor inside = image.pixelColor(origin.x() + 2, origin.y() + badge->height() / 2);
    EXPECT_TRUE(near(inside, toQColor(badge->background()), 6)) << badge->text().toStdString();
    // The text colour is checked on the palette, not on the drawn pixels.
    EXPECT_EQ(badge->palette().color(QPalette::WindowText), toQColor(badge->foreground()));
}

class CapturesView : public TabViews {
protected:
    // `http` is built over `transport`, which is declared, and so built, before it.
    CapturesView() : http(transport, 1) {}

    // Each controller gets a fixed hardware UUID, which shows up in the request URL, and reads
    // `credentials` on each call, so clearing the member signs it out.
    std::unique_ptr<CapturesTabController> controller() {
        CapturesSources sources;
        sources.hardwareUUID = [] { return std::string("0A1B2C3D-0000-4000-8000-00000000FA4E"); };
        sources.http = &http;
        return std::make_unique<CapturesTabController>(
            kFrame, [this] { return credentials; }, sources);
    }
    // loader.start sends the first request, and the loop runs until fetching clears or 10 s pass.
    void fetched(CapturesTabController& tab) {
        tab.loader.start();
        ASSERT_TRUE(loop.runUntil([&] { return !tab.loader.fetching; }, 10s));
        settle();
    }

    testing::FixtureControlPlane plane;
    platform::CurlHttpTransport transport;
    platform::AsyncHttpClient http;
    // Built from plane.baseUrl(), so `plane` must be declared above it.
    CaptureCredentials credentials{kKey, plane.baseUrl()};
};

// Three captures: a full one with two DLP findings, a sparse one, and one whose values are all
// very long and must still fit the panel.
TEST_F(CapturesView, TwoRows) {
    plane.route("/api/tervix/v1/endpoint/captures/", reply(200, R"({"captures":[
        {"occurred_at":"2026-12-14T05:06:07.089Z","process_name":"Cursor Helper","provider":"openai","host":"api.openai.com",
         "path":"/v1/chat/completions","method":"POST","model":"gpt-x","capture_tier":"redacted",
         "dlp_findings":[{"type":"email","count":1},{"type":"aws_key","count":2}],"prompt_tokens":12,"completion_tokens":34,
         "hostname":"mac-<b>1</b>","response_body":{"text":"hello"}},
        {"occurred_at":"2026-12-14T05:06:01Z","provider":"anthropic","host":"api.anthropic.com","path":"/v1/messages",
         "capture_tier":"full","prompt_tokens":7},
        {"occurred_at":"2026-12-14T05:06:00Z","provider":"azure-openai-enterprise-gateway","host":"contoso-eastus2-prod.openai.azure.com",
         "path":"/openai/deployments/gpt-4o-2024-08-06-global-standard/chat/completions?api-version=2024-10-21",
         "method":"POST","capture_tier":"redacted-with-hashes","model":"gpt-4o-2024-08-06-global-standard-deployment",
         "hostname":"engineering-macbook-pro-of-a-long-name.corp.example.test","process_name":"Visual Studio Code Helper Plugin",
         "prompt_tokens":123456,"completion_tokens":65432}],"count":3})"));
    auto tab = controller();
    show(tab->panel);
    // Before the fetch finishes, the banner reads Loading….
    EXPECT_EQ(tab->view->banner()->text(), "Loading…");
    fetched(*tab);
    const QStringList texts = shownTexts(*tab->panel);
    // "3 hits" sums the findings' counts, 1 + 2; "12→34 tok" joins prompt and completion tokens,
    // and "7 tok" shows the prompt tokens alone; the hostname's markup shows as written.
    for (const char* expected :
         {"Captures", "Showing the latest 3 captures (refreshes every 10s).", "OPENAI",
          "\u2068api.openai.com\u2069\u2068/v1/chat/completions\u2069", "REDACTED", "3 hits", "12→34 tok",
          "\u2068gpt-x\u2069  ·  \u2068mac-<b>1</b>\u2069  ·  \u2068Cursor Helper\u2069", "ANTHROPIC", "FULL", "7 tok",
          "POST"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;
    EXPECT_EQ(tab->view->banner()->palette().color(QPalette::WindowText), toQColor(CaptureColour::mint));
    const QImage image = screenshot(*tab->panel, "captures-two-rows");
    int badges = 0;
    for (auto* badge : badgesIn(*tab->panel)) {
        expectBadge(*tab->panel, image, badge);
        ++badges;
    }
    // Six badges across the three rows, each with its background and text colour checked.
    EXPECT_EQ(badges, 6);
    expectWithinWidth(*tab->panel);
    // The key must not appear in any shown label.
    for (const QString& text : texts)
        EXPECT_FALSE(text.contains(kKey));
}

TEST_F(CapturesView, After401AndWithoutCredentials) {
    plane.route("/api/tervix/v1/endpoint/captures/", reply(401, R"({"detail":"no"})"));
    auto tab = controller();
    show(tab->panel);
    fetched(*tab);
    // The error banner names the status and the full request URL, including the hardware UUID and
    // limit=50.
    const QString expected = QString::fromStdString("HTTP 401 from " + plane.baseUrl() +
                                                    "/api/tervix/v1/endpoint/captures/?hardware_uuid="
                                                    "0A1B2C3D-0000-4000-8000-00000000FA4E&limit=50");
    // Also shown in amber, and no rows are built.
    EXPECT_EQ(tab->view->banner()->text(), expected);
    EXPECT_EQ(tab->view->banner()->palette().color(QPalette::WindowText), toQColor(CaptureColour::amber));
    EXPECT_TRUE(badgesIn(*tab->panel).empty());
    (void)screenshot(*tab->panel, "captures-401");
    // The request URL is one long word: it wraps inside the banner rather than being cut.
    expectWithinWidth(*tab->panel);

    // With no credentials, a refresh shows the signed-out banner without any request, so the plane
    // has still seen only the first request.
    credentials = {};
    static_cast<QPushButton*>(tab->view->refreshButton())->click();
    settle();
    EXPECT_EQ(tab->view->banner()->text(), kNoCredentialsText);
    EXPECT_EQ(tab->view->banner()->palette().color(QPalette::WindowText), toQColor(CaptureColour::amber));
    (void)screenshot(*tab->panel, "captures-signed-out");
    EXPECT_EQ(plane.requests().size(), 1u);
}

// `count` captures, newest first; `version` changes what the first one shows.
std::string manyCaptures(int count, int version) {
    std::string body = R"({"captures":[)";
    for (int i = 0; i < count; ++i) {
        if (i > 0) body += ",";
        body += R"({"occurred_at":"2026-12-14T05:06:07Z","provider":")" +
                std::string(i == 0 && version > 0 ? "anthropic" : "openai") +
                R"(","host":"api.openai.com","path":"/v1/chat/completions/)" + std::to_string(i) +
                R"(","capture_tier":"full","prompt_tokens":)" + std::to_string(i) + "}";
    }
    return body + "]}";
}

// A server that ignores the limit gets 50 rows shown; an answer that shows the same rows leaves
// the list and its scroll position alone, and changed rows keep the position too.
TEST_F(CapturesView, AtMostFiftyRowsBuiltOnlyWhenTheyChangeAndScrollHolds) {
    std::atomic<int> version = 0;
    plane.route("/api/tervix/v1/endpoint/captures/", [&](const testing::RecordedRequest&) {
        testing::FixtureReply out;
        out.body = manyCaptures(1000, version);
        return out;
    });
    auto tab = controller();
    show(tab->panel);
    fetched(*tab);
    // The server sends 1000 captures and the loader keeps 50.
    EXPECT_EQ(tab->loader.rows.size(), 50u);
    EXPECT_EQ(tab->view->banner()->text(), "Showing the latest 50 captures (refreshes every 10s).");
    QScrollBar* bar = tab->view->list()->verticalScrollBar();
    // There must be room to scroll to 600.
    ASSERT_GT(bar->maximum(), 600);
    bar->setValue(600);
    // rowBuilds counts how often the list has been rebuilt.
    const int builds = tab->view->rowBuilds();

    // An identical answer: no rebuild, and the scroll position holds.
    tab->loader.refresh();
    ASSERT_TRUE(loop.runUntil([&] { return !tab->loader.fetching; }, 10s));
    settle();
    EXPECT_EQ(tab->view->rowBuilds(), builds);
    EXPECT_EQ(bar->value(), 600);

    // A changed first row means exactly one rebuild, yet the list stays at 600.
    version = 1;
    tab->loader.refresh();
    ASSERT_TRUE(loop.runUntil([&] { return !tab->loader.fetching; }, 10s));
    settle();
    EXPECT_EQ(tab->view->rowBuilds(), builds + 1);
    EXPECT_EQ(tab->view->list()->verticalScrollBar()->value(), 600);
    EXPECT_TRUE(shownTexts(*tab->panel).contains("ANTHROPIC"));
    // Three requests: the start and two refreshes.
    EXPECT_EQ(plane.requestsTo("/api/tervix/v1/endpoint/captures/").size(), 3u);
}

// Through the window's tab selection: leaving the Captures tab stops its timer but the request
// already sent still shows its answer; the Activity tab refreshes at once and every 2 s.
TEST_F(CapturesView, TheWindowsSelectionDrivesBothTabs) {
    const testing::Sandbox sandbox;  // the Activity tab reads the home folder's logs
    plane.route("/api/tervix/v1/endpoint/captures/", reply(200, R"({"captures":[{"provider":"openai"}]})", 300));
    // A full window, with the shell reading credentials from the fixture member.
    auto window = createMainWindow();
    WindowShell::Hooks hooks;
    hooks.credentials = [this] { return credentials; };
    WindowShell shell(window.get(), hooks);
    shell.buildShell();
    // Selecting tab 4 starts the Captures fetch; selecting tab 5 counts an Activity refresh at
    // once.
    shell.selectTab(4);
    ASSERT_TRUE(shell.capturesTab->loader.fetching);
    shell.selectTab(5);
    // Leaving Captures drops its timer, yet the request already in flight still finishes and fills
    // the banner.
    EXPECT_EQ(shell.capturesTab->loader.timer, nullptr);
    EXPECT_EQ(shell.activityTab->refreshCount(), 1);
    refreshed(*shell.activityTab);
    EXPECT_TRUE(shell.activityTab->textView->toPlainText().startsWith("PROCESS STATUS"));
    ASSERT_TRUE(loop.runUntil([&] { return !shell.capturesTab->loader.fetching; }, 10s));
    EXPECT_EQ(shell.capturesTab->view->banner()->text(), "Showing the latest 1 captures (refreshes every 10s).");
    // Four more seconds bring two ticks, for three refreshes in all.
    loop.runFor(4s);
    EXPECT_EQ(shell.activityTab->refreshCount(), 3);
    // Leaving Activity drops its timer, so 60 s add no refresh and Captures sends no request.
    shell.selectTab(0);
    EXPECT_EQ(shell.activityTab->refreshTimer, nullptr);
    loop.runFor(60s);
    EXPECT_EQ(shell.activityTab->refreshCount(), 3);
    EXPECT_EQ(plane.requestsTo("/api/tervix/v1/endpoint/captures/").size(), 1u);
}

// A count is shown in mint, an error's message as given in amber, and loading and empty in dim
// with fixed texts.
TEST(CapturesTabView, StatusBanner) {
    using Status = CapturesLoader::Status;
    using Banner = CapturesTabView::Banner;
    EXPECT_EQ(CapturesTabView::statusBanner(Status::ofCount(7)),
              (Banner{"Showing the latest 7 captures (refreshes every 10s).", CaptureColour::mint}));
    EXPECT_EQ(CapturesTabView::statusBanner(Status::ofError("x")), (Banner{"x", CaptureColour::amber}));
    EXPECT_EQ(CapturesTabView::statusBanner(Status::loading()), (Banner{"Loading…", CaptureColour::dim}));
    EXPECT_EQ(CapturesTabView::statusBanner(Status::empty()),
              (Banner{"No captures yet. Enable AI interception on the Network tab, then talk to Cursor / Claude / "
                      "ChatGPT.",
                      CaptureColour::dim}));
}

// Where each character of `text` is drawn on one line, in logical order.
std::vector<qreal> drawnAt(const QString& text) {
    // Lays the text out in the 11-point text font on one line wide enough never to wrap.
    QTextLayout layout(text, tabkit::textFont(11));
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(100000);
    layout.endLayout();
    std::vector<qreal> out;
    // cursorToX(i) gives the x of the caret before character i, which follows the bidirectional
    // reordering of the line.
    for (int i = 0; i < text.size(); ++i)
        out.push_back(line.cursorToX(i));
    return out;
}

// The line of `text` that holds `part`, without its line break.
QString lineHolding(const std::string& text, const std::string& part) {
    // Returns an empty string when no line holds `part`; the test asserts against that.
    for (const QString& line : QString::fromStdString(text).split('\n'))
        if (line.contains(QString::fromStdString(part))) return line;
    return {};
}

// Values that hold an unclosed right-to-left override, or right-to-left letters that would turn
// the line's direction: each value is isolated where it is joined, so the label's own text
// before it stays before it, and the text after it still reads left to right after it.
TEST(OutsideValues, ABidiControlReordersOnlyItsOwnValue) {
    qtApp();
    CaptureDTO capture;
    capture.model = "gpt-4o";
    // U+202E is the right-to-left override, left unclosed at the end of the value.
    capture.hostname = "mac\u202E";
    capture.process_name = "Proc";

    testing::TempDir dir;
    testing::writeFile(dir / "hook.activity.jsonl",
                       R"({"ts":"2026-12-14T05:06:07Z","method":"GET","url":"https://cp.example/a\u202E",)"
                       R"("status":200,"ms":5,"bytes":7})"
                       "\n");
    // The activity text comes from a real build over a hook log whose URL ends in the same
    // override.
    const ActivityTabModel activity(dir.path(), [](const std::string&) { return LaunchctlStatus{"not loaded", 0}; });
    std::string activityText;
    for (const Segment& segment : activity.build())
        activityText += segment.text;

    const struct {
        const char* place;
        std::string text;
        std::string before;  // the label's own text before the value, or empty
        std::string value;
        std::string after;  // the text after the value, or empty
    } cases[] = {
        {"capture row", CaptureRow::from(capture).subtitleLine, "", "mac", "Proc"},
        {"Signed in to", signedInBannerText("acme\u202Egnp.exe", 0, "tervix.dev"), "Signed", "acme", ".tervix.dev"},
        {"Signed in to, the value closing its isolate", signedInBannerText("acme\u2069\u202Egnp.exe", 0, "tervix.dev"),
         "Signed", "acme", ".tervix.dev"},
        {"Activity row", activityText, "hook", "cp.example", "5ms"},
        {"Trouble profile card", profileCardText({"\u05D0\u05D1", "key", "https://h", "cc"}), "[", "\u05D0", "]"},
        {"Trouble health card hint",
         recordCardText(NativeHealthCheck::result("hooks", false, "missing", "\u05D0\u05D1")), "\u2192", "\u05D0", ""},
    };
    // The label's own text before the value must be drawn left of it, and the text after must
    // follow it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        const QString line = lineHolding(c.text, c.value);
        ASSERT_FALSE(line.isEmpty()) << c.text;
        const auto x = drawnAt(line);
        const qsizetype value = line.indexOf(QString::fromStdString(c.value));
        if (!c.before.empty()) {
            EXPECT_LT(x[line.indexOf(QString::fromStdString(c.before))], x[value]) << c.text;
        }
        if (c.after.empty()) continue;
        // Searches from the value on, so the later occurrence of `after` is the one checked.
        const qsizetype after = line.indexOf(QString::fromStdString(c.after), value);
        ASSERT_GT(after, value) << c.text;
        EXPECT_LT(x[value], x[after]) << c.text;
        // x must rise at each step within `after`; an override leaking out of the value would
        // reverse it.
        for (qsizetype i = after; i + 1 < after + QString::fromStdString(c.after).size(); ++i)
            EXPECT_LT(x[i], x[i + 1]) << c.text;
    }
}

}  // namespace
}  // namespace activity_captures_view_test
}  // namespace tervix::app
