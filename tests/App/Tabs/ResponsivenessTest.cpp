// The window with real amounts of data: 10,000 captures from the control plane, refreshed, and a
// catalog of 3,000 entries searched key by key, scrolled and reloaded. The UI probe's ping is
// answered on the interface thread, so the processor time that thread spends while a ping waits
// is the longest time it was busy at once. Processor time, not the round trip: a loaded machine
// keeps a ready thread off its core for as long as it likes, and that is no freeze of ours.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QScrollBar>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "App/Tabs/Captures/CapturesTabController.h"
#include "App/Tabs/Catalog/CatalogTabView.h"
#include "App/Tabs/Hooks/HooksInspectorTabController.h"
#include "App/Window/ShellLayout.h"
#include "Platform/Http/CurlHttpTransport.h"
#include "Platform/Qt/QtRunLoop.h"
#include "Platform/Qt/UiProbe.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/App/AppTestSupport.h"
#include "tests/App/QtTestSupport.h"
#include "tests/App/UiPinger.h"
#include "tests/support/Sanitizers.h"

namespace tervix::app {
namespace responsiveness_test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The aim is 100 ms at a time: bench/inspection_responsiveness measures each step. The bound only
// tells work split into steps from a freeze (these amounts held the window for minutes before).
// Pinned to two cores beside three busy loops, the longest busy time was 119-218 ms in three
// runs (a loaded core stretches the thread's own processor time through shared caches), so 600 ms
// leaves near three times that; the sanitizers slow the thread's own work several times over.
constexpr auto kBusyBound = testing::kAddressSanitizer ? 5000ms : 600ms;

std::string manyCaptures(int count) {
    std::string body = R"({"count":)" + std::to_string(count) + R"(,"captures":[)";
    for (int i = 0; i < count; ++i) {
        if (i > 0) body += ",";
        body +=
            R"({"occurred_at":"2026-12-14T05:06:07.089Z","hostname":"studio-mac.local","process_name":"Cursor Helper Renderer",)"
            R"("provider":"openai","model":"gpt-4o-2024-08-06","host":"api.openai.com","path":"/v1/chat/completions?n=)" +
            std::to_string(i) +
            R"(","method":"POST","capture_tier":"redacted","dlp_findings":[{"type":"email","count":2}],)"
            R"("response_body":{"id":"chatcmpl-1","choices":[]},"prompt_tokens":1234,"completion_tokens":56})";
    }
    return body + "]}";
}

std::string manyEntries(int count, const std::string& salt) {
    std::string body = R"({"entries":[)";
    for (int i = 0; i < count; ++i) {
        if (i > 0) body += ",";
        const std::string n = std::to_string(i);
        body += R"({"service_name":"Service )" + n + R"(","domain":")" + salt + n +
                R"(.generativelanguage.googleapis.com","tag":"chat","source":")" +
                (i % 3 == 0 ? "tenant_only" : "system") + R"("})";
    }
    return body + "]}";
}

using Pinger = testing::UiPinger;

class Responsiveness : public ::testing::Test {
protected:
    Responsiveness() : scoped(loop) {
        qtApp();
        platform::qt::installRunLoop(loop);
        std::filesystem::create_directories(stateDir);
        std::filesystem::permissions(stateDir, std::filesystem::perms(0755));
        std::string error;
        probe = platform::qt::UiProbe::listen(sandbox.home() + "/probe.sock", {}, error);
        EXPECT_NE(probe, nullptr) << error;
    }

    // Runs the interface thread's events, as the application's loop does, until `done`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
        const auto end = SteadyClock::now() + limit;
        QTimer wake;  // so the wait below never outlasts a check
        wake.start(20);
        while (!done()) {
            if (SteadyClock::now() > end) return false;
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }
    // Until the probe has answered another ping: whatever the thread did last is measured.
    bool pinged(const Pinger& pinger) {
        const int before = pinger.answered();
        return runUntil([&] { return pinger.answered() > before + 1 || pinger.failed(); });
    }

    testing::Sandbox sandbox;
    platform::RunLoop loop;
    platform::ScopedMainRunLoop scoped;
    std::string stateDir = sandbox.hostPath("/private/tmp/dev.tervix.setup");
    std::unique_ptr<platform::qt::UiProbe> probe;
};

TEST_F(Responsiveness, TenThousandCapturesAndThreeThousandCatalogEntriesNeverHoldTheWindow) {
    ASSERT_NE(probe, nullptr);
    testing::FixtureControlPlane plane;
    plane.route("/api/tervix/v1/endpoint/captures/", reply(200, manyCaptures(10000)));
    platform::CurlHttpTransport transport;
    platform::AsyncHttpClient http(transport, 1);
    CapturesSources sources;
    sources.hardwareUUID = [] { return std::string("0A1B2C3D-0000-4000-8000-00000000FA4E"); };
    sources.http = &http;
    const QRect frame(0, 0, 560, 620);
    CapturesTabController captures(
        frame,
        [&] {
            return CaptureCredentials{"tvx_KEY", plane.baseUrl()};
        },
        sources);

    const std::string catalogPath = stateDir + "/catalog.json";
    testing::writeFile(catalogPath, manyEntries(3000, "a"));
    FileWatcher<LocalCatalogFile> watcher(WatchedFile(catalogPath, FilePlace::sharedState), 5s, "catalog.json");
    CatalogTabModel model(watcher, [] {});
    watcher.start();
    CatalogTabView catalog(model);
    showPanel(catalog);
    showPanel(*captures.panel);

    Pinger pinger(sandbox.home() + "/probe.sock");
    ASSERT_TRUE(runUntil([&] { return model.entries().size() == 3000 && pinger.answered() > 0; }));

    // Three fetches of 10,000 captures, the first showing 50 rows, the others the same rows.
    captures.loader.start();
    for (int fetch = 0; fetch < 3; ++fetch) {
        if (fetch > 0) captures.loader.refresh();
        ASSERT_TRUE(runUntil([&] { return !captures.loader.fetching; }));
        ASSERT_TRUE(pinged(pinger));
    }
    EXPECT_EQ(captures.loader.rows.size(), 50u);

    // A domain typed key by key, then erased key by key.
    const QString typed = "generativelanguage";
    for (const QChar key : typed) {
        catalog.searchField()->insert(QString(key));
        ASSERT_TRUE(pinged(pinger));
    }
    EXPECT_EQ(model.filteredPositions().size(), 3000u);
    while (!catalog.searchField()->text().isEmpty()) {
        catalog.searchField()->backspace();
        ASSERT_TRUE(pinged(pinger));
    }
    // Scrolled to the end a few pages deep, then the file replaced and reloaded.
    for (int page = 0; page < 3; ++page) {
        QScrollBar* bar = catalog.list()->verticalScrollBar();
        ASSERT_TRUE(runUntil([&] { return bar->maximum() > 0; }));
        bar->setValue(bar->maximum());
        ASSERT_TRUE(pinged(pinger));
    }
    EXPECT_GT(catalog.rowsMade(), CatalogTabView::kPage);
    testing::writeFile(catalogPath, manyEntries(3000, "b"));
    model.reload();
    ASSERT_TRUE(runUntil([&] { return model.entries().front().domain.starts_with("b0."); }));
    ASSERT_TRUE(pinged(pinger));

    pinger.finish();
    ASSERT_TRUE(runUntil([&] { return pinger.finished(); }));
    pinger.stop();
    EXPECT_FALSE(pinger.failed());
    RecordProperty("longest_busy_ms", static_cast<int>(pinger.longestBusy().count()));
    std::printf("longest busy: %lld ms, longest ping: %lld ms, over %d pings\n",
                static_cast<long long>(pinger.longestBusy().count()), static_cast<long long>(pinger.longest().count()),
                pinger.answered());
    EXPECT_LT(pinger.longestBusy(), kBusyBound);
}

// Hooks files that held the window for seconds at every 4 s refresh: an unclosed string, whose
// parser's reason quoted all of it in one label; thousands of entries, as a tool that appends
// one at each run leaves them, each a row of widgets; texts of megabytes, laid out whole. Every
// read rebuilt every card. Now the first read lays out at most the bounded rows of cut texts, a
// read of the same files nothing, and a changed file its own card again.
TEST_F(Responsiveness, LargeHooksFilesNeverHoldTheWindow) {
    ASSERT_NE(probe, nullptr);
    const auto unclosed = [](std::size_t letters) {
        return R"({"version":1,"hooks":{},"x":")" + std::string(letters, 'a');
    };
    const auto cursorEntries = [](int count, const std::string& entry) {
        std::string body = R"({"version":1,"hooks":{"beforeShellExecution":[)";
        for (int i = 0; i < count; ++i)
            body += (i == 0 ? "" : ",") + entry;
        return body + "]}}";
    };
    const std::string own = R"({"command":"tvx-hook --app cursor","timeout":30})";
    const std::string longCommand = R"({"command":"tvx-hook )" + std::string(4'000'000 - 9, 'a') + "\"";
    struct Case {
        const char* name;
        std::string cursor;
        std::string claude;  // empty: none
        std::string cursorStatus;
        std::string changedCursor;  // what a later run of the tool leaves
    };
    const std::vector<Case> cases{
        // The reason's column moves with the letter added.
        {"a string left open for two million letters", unclosed(2'000'000), "", "file rejected", unclosed(2'000'001)},
        {"eight thousand entries of ours", cursorEntries(8000, own), "", "8000 hooks \u00b7 all valid",
         cursorEntries(8001, own)},
        {"a command of four million bytes, an event and a matcher of two million", cursorEntries(1, longCommand + "}"),
         R"({"hooks":{")" + std::string(2'000'000, 'E') + R"(":[{"matcher":")" + std::string(2'000'000, 'M') +
             R"(","hooks":[{"command":"tvx-hook --profile claude-code"}]}]}})",
         "1 hooks \u00b7 all valid", cursorEntries(1, longCommand + R"(,"timeout":5})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(sandbox.home() + "/.claude");
        std::filesystem::create_directories(sandbox.home() + "/.claude");
        std::filesystem::create_directories(sandbox.home() + "/.cursor");
        testing::writeFile(sandbox.home() + "/.cursor/hooks.json", c.cursor);
        if (!c.claude.empty()) testing::writeFile(sandbox.home() + "/.claude/settings.json", c.claude);
        HooksInspectorTabController hooks(QRect(0, 0, 560, 620));
        showPanel(*hooks.panel);

        int published = 0;
        const auto token = hooks.model.changed.subscribe([&] { ++published; });
        Pinger pinger(sandbox.home() + "/probe.sock");
        ASSERT_TRUE(runUntil([&] { return published == 1 && pinger.answered() > 0; }));
        EXPECT_EQ(statusText(hooks.model.reports()[1]), c.cursorStatus);
        ASSERT_TRUE(pinged(pinger));
        // Two refreshes of the same files publish nothing.
        for (int read = 0; read < 2; ++read) {
            hooks.model.reload();
            ASSERT_TRUE(runUntil([&] { return !hooks.model.reading(); }));
            ASSERT_TRUE(pinged(pinger));
        }
        EXPECT_EQ(published, 1);
        testing::writeFile(sandbox.home() + "/.cursor/hooks.json", c.changedCursor);
        hooks.model.reload();
        ASSERT_TRUE(runUntil([&] { return !hooks.model.reading(); }));
        EXPECT_EQ(published, 2) << "a changed file publishes";
        ASSERT_TRUE(pinged(pinger));
        const auto cards = hooks.view->cards();
        ASSERT_EQ(cards.size(), 3);
        EXPECT_LE(cards[1]->findChildren<QWidget*>("hookRow").size(), static_cast<int>(HookToolReport::kMaxRows));

        pinger.finish();
        ASSERT_TRUE(runUntil([&] { return pinger.finished(); }));
        pinger.stop();
        EXPECT_FALSE(pinger.failed());
        std::printf("%s: longest busy %lld ms\n", c.name, static_cast<long long>(pinger.longestBusy().count()));
        EXPECT_LT(pinger.longestBusy(), kBusyBound);
    }
}

}  // namespace
}  // namespace responsiveness_test
}  // namespace tervix::app
