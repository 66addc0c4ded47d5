/*
 * Tests DeviceAppScanner against a fixture control plane. SetUp writes an enrolment file with a
 * base URL ending in "/" and a key, and answers inventory posts with 201. A scan reads the
 * enrolment file, fetches the app catalog, and matches each row's bundle ids, process names and
 * commands against the host or an injected workspace. It then posts the device and its found apps
 * as compact JSON. Reports are sent asynchronously and counted, so TearDown and scanAndReadApps
 * wait for them. Options inject the HTTP client, the workspace and the wait bound.
 */
#include "App/Provisioning/DeviceAppScanner.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "App/Provisioning/ManagedConfigBridge.h"
#include "Platform/Host/Host.h"
#include "Platform/Http/AsyncHttpClient.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/PropertyList/PropertyList.h"
#include "Platform/Tools/PlatformUUID.h"
#include "Platform/Workspace/Workspace.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/ThreadState.h"
#include "tests/support/WaitFor.h"

namespace tervix::app {
namespace device_app_scanner_test {
namespace {

using namespace std::chrono_literals;
using testing::FixtureControlPlane;
using testing::FixtureReply;
namespace json = platform::json;
namespace stdfs = std::filesystem;

constexpr const char* kAppCatalog = "/api/tervix/v1/endpoint/app-catalog/";
constexpr const char* kDeviceApps = "/api/tervix/v1/endpoint/device-apps/";
constexpr const char* kKey = "k-scan-4711";
// Log line for every case where the catalog cannot be used, whatever the reason.
constexpr const char* kSkipCatalog = "catalog fetch failed — skip app scan";

// One catalog row: vendor is the name plus " Inc" and runtime is "desktop", as checked for "Acme
// CLI".
json::Value row(const std::string& name, std::vector<std::string> bundles, std::vector<std::string> processes,
                std::vector<std::string> binaries) {
    return {{"app_name", name},      {"vendor", name + " Inc"},    {"runtime", "desktop"},
            {"bundle_ids", bundles}, {"process_names", processes}, {"detect_binaries", binaries}};
}

// Holds whoever waits on it until it is opened.
class Gate {
public:
    // The flag is set under the lock and waiters are woken after it is released. A waiter that
    // arrives after open() returns at once.
    void open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    // False if the limit passes before open(); the predicate also covers spurious wakeups.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return opened_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

class AppScan : public ::testing::Test {
protected:
    // The trailing "/" in api_url lets the tests check that no doubled slash reaches the plane.
    void SetUp() override {
        platform::setLogSink(log);
        writeEnrollConfig(json::dumpCompact(json::Value{{"api_url", plane.baseUrl() + "/"}, {"api_key", kKey}}));
        plane.route(kDeviceApps, reply(201, R"({"ok":true})"));
    }
    void TearDown() override {
        // True once no report is left in flight, so no post outlives the test.
        EXPECT_TRUE(DeviceAppScanner::waitForReports());
        platform::setLogSink(nullptr);
    }

    void writeEnrollConfig(const std::string& text) const {
        stdfs::create_directories(sandbox.hostPath("/private/tmp/dev.tervix.setup"));
        testing::writeFile(sandbox.hostPath(ManagedConfigBridge::kEnrollConfigPath), text);
    }
    void serveCatalog(const json::Value& catalog, int status = 200) {
        plane.route(kAppCatalog, reply(status, json::dumpCompact(catalog)));
    }
    // The scan's apps, by name, once its report has arrived.
    [[nodiscard]] std::map<std::string, json::Value> scanAndReadApps(const DeviceAppScanner::Options& options = {}) {
        // Expects exactly one inventory post and parses its body; a missing or unparsable post
        // yields an empty map after reporting.
        DeviceAppScanner::scan(options);
        EXPECT_TRUE(DeviceAppScanner::waitForReports());
        const auto posts = plane.requestsTo(kDeviceApps);
        EXPECT_EQ(posts.size(), 1u) << logText();
        std::map<std::string, json::Value> apps;
        if (posts.empty()) return apps;
        const auto body = json::parseObject(posts[0].body);
        EXPECT_TRUE(body.has_value());
        if (!body) return apps;
        // Kept for tests that check device fields or dump the whole report.
        report = *body;
        for (const auto& app : report["apps"])
            apps[app["app_name"].get<std::string>()] = app;
        return apps;
    }
    [[nodiscard]] std::string logText() const { return app::logText(*log); }

    AppSandbox sandbox;
    FixtureControlPlane plane;
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    json::Value report;
};

TEST_F(AppScan, NoUsableEnrollConfigSkipsWithoutARequest) {
    // Unusable configs: empty, not JSON, an array, no key, an empty key, a non-http scheme, and no
    // api_url.
    for (const char* config : {"", "not json", R"(["api_url"])", R"({"api_url":"http://127.0.0.1:9"})",
                               R"({"api_url":"http://127.0.0.1:9","api_key":""})",
                               R"({"api_url":"ftp://control.test","api_key":"k"})", R"({"api_key":"k"})"}) {
        SCOPED_TRACE(config);
        writeEnrollConfig(config);
        log->clear();
        DeviceAppScanner::scan();
        EXPECT_TRUE(log->contains("no enroll-config — skip app scan")) << logText();
    }
    // A missing file skips the same way, and across all cases no request reaches the plane.
    stdfs::remove(sandbox.hostPath(ManagedConfigBridge::kEnrollConfigPath));
    log->clear();
    DeviceAppScanner::scan();
    EXPECT_TRUE(log->contains("no enroll-config — skip app scan"));
    EXPECT_TRUE(plane.requests().empty());
}

TEST_F(AppScan, AnUnusableCatalogSkipsTheReport) {
    const json::Value good = row("Claude", {}, {}, {});
    // Rows broken in one way each: one lacks detect_binaries, and the other has bundle_ids as a
    // string instead of an array.
    json::Value missingBinaries = good;
    missingBinaries.erase("detect_binaries");
    json::Value wrongType = good;
    wrongType["bundle_ids"] = "com.anthropic.claude";
    struct Case {
        const char* name;
        FixtureReply answer;
    };
    // Besides bad rows and bad statuses, extra top-level members are refused, as the first two
    // cases show.
    const std::vector<Case> cases{
        {"a second member that is not rows", reply(200, json::dumpCompact({{"apps", {good}}, {"meta", {{"v", 1}}}}))},
        {"a second member holding a number", reply(200, json::dumpCompact({{"apps", {good}}, {"extra", {1}}}))},
        {"a row missing detect_binaries", reply(200, json::dumpCompact({{"apps", {good, missingBinaries}}}))},
        {"a row with a key of the wrong type", reply(200, json::dumpCompact({{"apps", {wrongType}}}))},
        {"no apps member", reply(200, R"({"other":[]})")},
        {"a refused key", reply(401, R"({"detail":"Invalid API key."})")},
        {"not JSON", reply(502, "<html>Bad gateway</html>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plane.route(kAppCatalog, c.answer);
        plane.clear();
        log->clear();
        DeviceAppScanner::scan();
        EXPECT_TRUE(log->contains(kSkipCatalog)) << logText();
        const auto requests = plane.requests();
        // Only the catalog GET was made; no report followed.
        ASSERT_EQ(requests.size(), 1u);
        // The path is appended as one component: one slash, even after a base ending in "/".
        EXPECT_EQ(requests[0].target, kAppCatalog);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].header("X-Tvx-Key"), kKey);
    }
}

TEST_F(AppScan, AnUnreachableOrSilentControlPlaneEndsTheScanAtTheWaitBound) {
    // Nothing listens on that port, so the catalog fetch fails at once.
    writeEnrollConfig(json::dumpCompact(json::Value{
        {"api_url", "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort())}, {"api_key", kKey}}));
    DeviceAppScanner::scan();
    EXPECT_TRUE(log->contains(kSkipCatalog)) << logText();

    writeEnrollConfig(json::dumpCompact(json::Value{{"api_url", plane.baseUrl()}, {"api_key", kKey}}));
    serveCatalog({{"apps", json::Value::array()}});
    // Replaces the route just set with one held back 3000 ms, ten times the 300 ms wait bound
    // below.
    plane.route(kAppCatalog, reply(200, R"({"apps":[]})", 3000));
    log->clear();
    DeviceAppScanner::Options options;
    options.wait = 300ms;
    DeviceAppScanner::scan(options);
    EXPECT_TRUE(log->contains(kSkipCatalog)) << logText();
    // The scan gave up at the bound, so no report was posted.
    EXPECT_TRUE(plane.requestsTo(kDeviceApps).empty());
}

TEST_F(AppScan, AnEmptyCatalogPostsAnEmptyInventoryWithTheDevice) {
    serveCatalog({{"apps", json::Value::array()}});
    EXPECT_TRUE(scanAndReadApps().empty());
    // Even with nothing found, a report is posted and its status logged.
    EXPECT_TRUE(log->contains("discovered 0 AI app(s)")) << logText();
    EXPECT_TRUE(log->contains("reported app inventory: HTTP 201")) << logText();
    const auto post = plane.requestsTo(kDeviceApps).at(0);
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, kDeviceApps);
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("X-Tvx-Key"), kKey);
    // The body equals the compact dump of its own parse, so it was sent compact.
    EXPECT_EQ(post.body, json::dumpCompact(report)) << "compact JSON";
    const std::string hostName = platform::host::localizedName();
    // Hostname falls back to "Mac" when the host gives none, and the hardware UUID to "" when
    // unavailable.
    EXPECT_EQ(report["device"], (json::Value{{"hardware_uuid", platform::platformUUID().value_or("")},
                                             {"hostname", hostName.empty() ? "Mac" : hostName},
                                             {"os", "macOS"},
                                             {"os_version", platform::host::osVersionString()}}));
    EXPECT_EQ(report["apps"], json::Value::array());
}

TEST_F(AppScan, ReportsInFlightAreCountedUntilAnswered) {
    serveCatalog({{"apps", json::Value::array()}});
    // Held back 400 ms so the report is still counted right after scan returns.
    plane.route(kDeviceApps, reply(200, "{}", 400));
    DeviceAppScanner::scan();
    EXPECT_EQ(DeviceAppScanner::reportsInFlight(), 1u);
    EXPECT_TRUE(DeviceAppScanner::waitForReports());
    EXPECT_EQ(DeviceAppScanner::reportsInFlight(), 0u);
    EXPECT_TRUE(log->contains("reported app inventory: HTTP 200")) << logText();

    // A report the client never sends (its one thread busy, then the client destroyed) is
    // answered as cancelled and counted down, so a waiting program never waits for it in vain.
    log->clear();
    // Shared so the route's copy stays valid after this scope ends.
    const auto busyHeld = std::make_shared<Gate>();
    plane.route("/busy", [busyHeld](const testing::RecordedRequest&) {
        busyHeld->wait(60s);
        return reply(200, "{}");
    });
    {
        // One worker thread, which the /busy request below occupies until the gate opens.
        auto client = std::make_unique<platform::AsyncHttpClient>(platform::defaultHttpTransport(), 1);
        platform::HttpRequest busy;
        busy.url = plane.baseUrl() + "/busy";
        client->send(busy, [](const platform::HttpResponse&) {});
        // Once /busy reaches the plane, the client's only thread is surely taken.
        EXPECT_TRUE(testing::waitFor([&] { return plane.requestsTo("/busy").size() == 1; }, 30s));
        DeviceAppScanner::Options options;
        options.client = client.get();
        // The report is queued behind /busy on the client about to be destroyed.
        DeviceAppScanner::scan(options);
        EXPECT_EQ(DeviceAppScanner::reportsInFlight(), 1u);
        // The busy request is let go only once this thread blocks in the client's destruction,
        // which has marked the client as ending by then, however slowly anything ran before.
        const pid_t destroying = ::gettid();
        // Opens the gate only after this thread sleeps inside the client's destructor; jthread
        // joins when the scope ends.
        const std::jthread release([&] {
            EXPECT_TRUE(testing::waitFor([&] { return testing::threadSleeps(destroying); }, 60s));
            busyHeld->open();
        });
        client.reset();
    }
    // The destroyed client answered the queued report as cancelled (HTTP 0), so the counter
    // reached zero.
    EXPECT_EQ(DeviceAppScanner::reportsInFlight(), 0u);
    EXPECT_TRUE(log->contains("reported app inventory: HTTP 0")) << logText();
    EXPECT_EQ(plane.requestsTo(kDeviceApps).size(), 1u) << "only the first report was sent";
}

// Real bundles, commands and processes of this host.
TEST_F(AppScan, InstalledRunningAndBothFromRealFilesAndProcesses) {
    // An application bundle whose Info.plist the platform's own writer made.
    const std::string bundle = sandbox.hostPath("/Applications/Acme Writer.app");
    stdfs::create_directories(bundle + "/Contents");
    // Writes Info.plist through Python's plistlib, with an identifier and a short version string.
    const auto plist = testing::runChild({"python3", "-c",
                                          "import plistlib,sys; plistlib.dump({'CFBundleIdentifier':'com.acme.writer',"
                                          "'CFBundleShortVersionString':'2.4.1'}, open(sys.argv[1],'wb'))",
                                          bundle + "/Contents/Info.plist"});
    ASSERT_EQ(plist.exitCode, 0) << plist.err;
    // A command in two folders of the search order, and once more on PATH.
    for (const std::string folder : {"/.npm-global/bin", "/.local/bin", "/path-bin"}) {
        stdfs::create_directories(sandbox.home() + folder);
        testing::writeFile(sandbox.home() + folder + "/acme-cli", "#!/bin/sh\n");
        stdfs::permissions(sandbox.home() + folder + "/acme-cli", stdfs::perms::owner_all);
    }
    sandbox.env.set("PATH", sandbox.home() + "/path-bin:/usr/bin:/bin");
    // Running processes: sleep, and a copy of it that runs as "cursor".
    const std::string cursor = sandbox.home() + "/cursor";
    // A copy of sleep under another name runs with that name as its process name.
    stdfs::copy_file("/bin/sleep", cursor);
    stdfs::permissions(cursor, stdfs::perms::owner_all);
    testing::BackgroundProcess sleeping({"/bin/sleep", "60"});
    testing::BackgroundProcess cursorRuns({cursor, "60"});
    ASSERT_TRUE(sleeping.started() && cursorRuns.started());
    // The processes' names show once they have exec'd.
    ASSERT_TRUE(testing::waitFor(
        [&] {
            const auto ps = testing::runChild({"ps", "-o", "comm=", "-p", std::to_string(cursorRuns.pid())});
            return ps.out.starts_with("cursor");
        },
        10s));

    // Expected results: Writer is installed through its second bundle id; Writer Live is both, via
    // "Cursor" matching "cursor". Sleeper is running only, Acme CLI is installed by command, and
    // Shell finds sh. Absent finds nothing, "../bin/sh" included, and is left out, so 5 apps
    // remain.
    serveCatalog({{"apps",
                   {row("Writer", {"com.acme.missing", "com.acme.writer"}, {"acme-writer-proc"}, {}),
                    row("Writer Live", {"com.acme.writer"}, {"NotRunning", "Cursor"}, {}),
                    row("Sleeper", {"com.acme.missing"}, {"sleep"}, {}),
                    row("Acme CLI", {}, {"acme-cli-proc"}, {"not-there", "acme-cli"}), row("Shell", {}, {}, {"sh"}),
                    row("Absent", {"com.acme.absent"}, {"absent-proc"}, {"absent-cli", "../bin/sh"})}}});
    const auto apps = scanAndReadApps();
    const auto expect = [](const json::Value& app, const char* detection, const std::string& bundleId,
                           const std::string& binaryPath, const std::string& process, const std::string& version) {
        EXPECT_EQ(app["detection"], detection);
        EXPECT_EQ(app["bundle_id"], bundleId);
        EXPECT_EQ(app["binary_path"], binaryPath);
        EXPECT_EQ(app["process_name"], process);
        EXPECT_EQ(app["version"], version);
        // Eight members, each a string; an empty string stands for anything not found.
        EXPECT_EQ(app.size(), 8u);
        for (const auto& member : app)
            EXPECT_TRUE(member.is_string());
    };
    ASSERT_EQ(apps.size(), 5u) << report.dump();
    expect(apps.at("Writer"), "installed", "com.acme.writer", "", "", "2.4.1");
    expect(apps.at("Writer Live"), "both", "com.acme.writer", "", "Cursor", "2.4.1");
    expect(apps.at("Sleeper"), "running", "", "", "sleep", "");
    expect(apps.at("Acme CLI"), "installed", "", sandbox.home() + "/.local/bin/acme-cli", "", "");
    EXPECT_EQ(apps.at("Acme CLI")["vendor"], "Acme CLI Inc");
    EXPECT_EQ(apps.at("Acme CLI")["runtime"], "desktop");
    // /usr/bin comes before /bin on the PATH set above.
    const std::string shell = stdfs::exists("/usr/bin/sh") ? "/usr/bin/sh" : "/bin/sh";
    EXPECT_EQ(apps.at("Shell")["binary_path"], shell);
    EXPECT_TRUE(log->contains("discovered 5 AI app(s)")) << logText();
}

// However many identifiers the catalog names, a scan reads each bundle's Info.plist once. Where
// two bundles name one identifier, the first in search order is the one reported.
TEST_F(AppScan, EachBundleIsReadOncePerScan) {
    const std::string applications = sandbox.hostPath("/Applications");
    const std::string own = sandbox.home() + "/Applications";
    // Writes an XML Info.plist; Gamma reuses Alpha's identifier with another version.
    const auto bundle = [](const std::string& path, const std::string& identifier, const std::string& version) {
        stdfs::create_directories(path + "/Contents");
        testing::writeFile(path + "/Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                           "<key>CFBundleIdentifier</key><string>" +
                               identifier + "</string><key>CFBundleShortVersionString</key><string>" + version +
                               "</string></dict></plist>");
    };
    bundle(applications + "/Alpha.app", "com.acme.alpha", "1.0");
    bundle(applications + "/Beta.app", "com.acme.beta", "2.0");
    bundle(applications + "/Gamma.app", "com.acme.alpha", "9.9");
    bundle(own + "/Delta.app", "com.acme.delta", "4.0");
    // The desktop entry file names com.acme.entry, so Entry is found without any Info.plist read.
    sandbox.env.set("XDG_DATA_HOME", sandbox.home() + "/share");
    stdfs::create_directories(sandbox.home() + "/share/applications");
    testing::writeFile(sandbox.home() + "/share/applications/com.acme.entry.desktop", "[Desktop Entry]\n");

    std::map<std::string, int> reads;
    // Counts reads per bundle path while parsing the real file.
    platform::HostWorkspace workspace([&reads](const std::string& path) {
        ++reads[path];
        return platform::plist::parse(testing::readFile(path + "/Contents/Info.plist"));
    });
    serveCatalog(
        {{"apps",
          {row("Alpha", {"com.acme.missing", "com.acme.alpha"}, {}, {}),
           row("Beta", {"com.acme.beta", "com.acme.alpha"}, {}, {}),
           row("Delta", {"com.acme.missing", "com.acme.delta"}, {}, {}), row("Entry", {"com.acme.entry"}, {}, {}),
           row("Absent", {"com.acme.absent", "com.acme.missing"}, {}, {})}}});
    DeviceAppScanner::Options options;
    options.workspace = &workspace;
    const auto apps = scanAndReadApps(options);

    // Four bundles, each read once, including Gamma, which no row reports. Missing identifiers and
    // the desktop entry cause no reads.
    EXPECT_EQ(reads, (std::map<std::string, int>{{applications + "/Alpha.app", 1},
                                                 {applications + "/Beta.app", 1},
                                                 {applications + "/Gamma.app", 1},
                                                 {own + "/Delta.app", 1}}));
    // Absent matched nothing and is left out.
    ASSERT_EQ(apps.size(), 4U) << report.dump();
    for (const auto& [name, identifier, version] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"Alpha", "com.acme.alpha", "1.0"},
                                                                        {"Beta", "com.acme.beta", "2.0"},
                                                                        {"Delta", "com.acme.delta", "4.0"},
                                                                        {"Entry", "com.acme.entry", ""}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(apps.at(name)["detection"], "installed");
        EXPECT_EQ(apps.at(name)["bundle_id"], identifier);
        // Alpha reports 1.0, not Gamma's 9.9, so Alpha.app came first in search order.
        EXPECT_EQ(apps.at(name)["version"], version);
    }
}

TEST_F(AppScan, RunningNamesMatchWithoutCaseAndBeforeASlash) {
    platform::FakeWorkspace workspace;
    // Running names include one with a slash, an empty one, and an upper-case one.
    workspace.running = {"Cursor/Helper (Renderer)", "Windsurfer", "", "CODE"};
    workspace.applications = {{"com.acme.desktop", "/Applications/Acme.app"}};
    serveCatalog({{"apps",
                   {row("Cursor", {}, {"cursor"}, {}), row("Windsurf", {}, {"Windsurf"}, {}),
                    row("Code", {"com.acme.desktop"}, {}, {"code"}), row("Empty", {}, {""}, {})}}});
    DeviceAppScanner::Options options;
    options.workspace = &workspace;
    const auto apps = scanAndReadApps(options);
    ASSERT_EQ(apps.count("Cursor"), 1u) << report.dump();
    // process_name carries the catalog's spelling, not the running name's.
    EXPECT_EQ(apps.at("Cursor")["process_name"], "cursor");
    // Matching compares whole names: "Windsurfer" does not match "Windsurf".
    EXPECT_EQ(apps.count("Windsurf"), 0u) << "a longer name is another program";
    // An empty process name never matches, even though an empty name is running.
    EXPECT_EQ(apps.count("Empty"), 0u);
    // Located but without a readable version: installed, version empty; running by its command.
    EXPECT_EQ(apps.at("Code")["detection"], "both");
    EXPECT_EQ(apps.at("Code")["version"], "");
    EXPECT_EQ(apps.at("Code")["process_name"], "code");
}

}  // namespace
}  // namespace device_app_scanner_test
}  // namespace tervix::app
