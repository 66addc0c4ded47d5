// The setup application's catalog sync and app inventory as the agent user, with root's side
// of the shared state folder: the proxy's and the filter's catalog reader run as root.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <string>

#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Shared/DomainCatalog.h"
#include "tests/support/AgentUserSandbox.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace catalog_inventory_test {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;

// The route paths the fixture control plane answers. Each is reused as the key for `requestsTo`,
// so the route and the later lookup must be the same string.
constexpr const char* kCatalog = "/api/tervix/v1/endpoint/catalog/";
constexpr const char* kAppCatalog = "/api/tervix/v1/endpoint/app-catalog/";
constexpr const char* kDeviceApps = "/api/tervix/v1/endpoint/device-apps/";
// The served catalog bytes, with two entries, the second without a source. The written file is
// later compared to these bytes with `cmp`, so the sync has to store the body unchanged, not
// re-serialize it.
constexpr const char* kCatalogBody =
    R"({"entries":[{"service_name":"Acme AI","domain":"acme-ai.test","source":"tenant"},{"service_name":"Beta","domain":"beta.test"}]})";

// Flattens the log store into one "subsystem/category: message" line per entry. It is read again
// on each call, so checks made late in the test see everything the harness logged.
std::string logText() {
    std::string text;
    for (const auto& entry : platform::readLogStore())
        text += entry.subsystem + "/" + entry.category + ": " + entry.message + "\n";
    return text;
}

TEST(CatalogInventoryProgram, AsTheAgentUserTheCatalogIsWrittenForRootAndTheInventoryPosted) {
    // Skips instead of failing: chown to another uid and setpriv's uid switch both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the readers run as root, the setup side as another uid";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    // The uid the harness runs as. The same value is handed to the sandbox opening, the managed
    // preferences and setpriv, and is expected as the owner of the written catalog.
    constexpr uid_t kAgent = 47150;
    testing::Sandbox sandbox;
    testing::FixtureControlPlane plane;
    const testing::TempDir dir;
    testing::openToAgentUser(sandbox, dir, kAgent);

    // The agent user's home holds an application bundle whose Info.plist Python wrote.
    const std::string home = dir / "home";
    const std::string bundle = home + "/Applications/Acme Desk.app";
    std::filesystem::create_directories(bundle + "/Contents");
    // Python's plistlib writes a binary property list by default, so the scan has to read that
    // format. The "7.0" written here is the version the report must carry.
    const auto plist = testing::runChild({"python3", "-c",
                                          "import plistlib,sys; plistlib.dump({'CFBundleIdentifier':'com.acme.desk',"
                                          "'CFBundleShortVersionString':'7.0'}, open(sys.argv[1],'wb'))",
                                          bundle + "/Contents/Info.plist"});
    ASSERT_EQ(plist.exitCode, 0) << plist.err;
    // The recursive iterator never yields its own root, so `home` itself is chowned separately on
    // the next line.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        ASSERT_EQ(::chown(entry.path().c_str(), kAgent, kAgent), 0);
    ASSERT_EQ(::chown(home.c_str(), kAgent, kAgent), 0);

    // Root's extension started first and made the folder; the setup side writes into it.
    const platform::Logger rootLog("dev.tervix.setup.proxymonitor", "test");
    const std::string folder = sandbox.hostPath("/private/tmp/dev.tervix.setup");
    // Root opens the shared folder before the harness runs, as root's extension would. The agent
    // user then writes into a folder root created.
    ASSERT_TRUE(platform::fs::openSharedDirectory(folder, rootLog));

    // Points the setup side at the fixture plane with key "k-managed". The catalog request must
    // carry that key in X-Tvx-Key, as checked further down.
    ASSERT_TRUE(testing::writeManagedPreferences(
        sandbox,
        "<key>api_url</key><string>" + plane.baseUrl() + "</string>\n<key>api_key</key><string>k-managed</string>\n",
        kAgent));

    testing::FixtureReply catalog;
    catalog.body = kCatalogBody;
    plane.route(kCatalog, catalog);
    testing::FixtureReply apps;
    // Two apps: one found only by bundle id, one only by process name. The report is expected in
    // this order, installed first and running second.
    apps.body = json::dumpCompact({{"apps",
                                    {{{"app_name", "Acme Desk"},
                                      {"vendor", "Acme"},
                                      {"runtime", "desktop"},
                                      {"bundle_ids", {"com.acme.desk"}},
                                      {"process_names", json::Value::array()},
                                      {"detect_binaries", json::Value::array()}},
                                     {{"app_name", "Agent Tool"},
                                      {"vendor", "Acme"},
                                      {"runtime", "cli"},
                                      {"bundle_ids", json::Value::array()},
                                      {"process_names", {"tvx-e2e-agent"}},
                                      {"detect_binaries", json::Value::array()}}}}});
    plane.route(kAppCatalog, apps);
    testing::FixtureReply accepted;
    // The 201 answer is what the "reported app inventory: HTTP 201" log line must echo.
    accepted.status = 201;
    plane.route(kDeviceApps, accepted);

    // A process of root's that the agent user's process list sees.
    const std::string agentTool = dir / "tvx-e2e-agent";
    // A copy of sleep under the name tvx-e2e-agent, so ps shows that command name. It is started
    // by root, so the agent user must see another user's process.
    std::filesystem::copy_file("/bin/sleep", agentTool);
    ::chmod(agentTool.c_str(), 0755);
    const testing::BackgroundProcess running({agentTool, "60"});
    ASSERT_TRUE(running.started());
    // Polls ps for up to 10s until the name shows, so the scan does not race the process's start.
    ASSERT_TRUE(testing::waitFor(
        [&] {
            return testing::runChild({"ps", "-o", "comm=", "-p", std::to_string(running.pid())})
                .out.starts_with("tvx-e2e-agent");
        },
        10s));

    const std::string id = std::to_string(kAgent);
    testing::ChildOptions options;
    // A bare environment: HOME leads the scan to the bundle under ~/Applications, and PATH holds
    // only system directories.
    options.env = {"HOME=" + home, "TERVIX_SANDBOX_ROOT=" + sandbox.root(), "PATH=/usr/bin:/bin"};
    options.timeout = 60s;
    // setpriv sets real and effective uid and gid to the agent user and drops supplementary
    // groups. The harness then runs sync, catalog and scan in one process with no root rights.
    const auto setup =
        testing::runChild({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                           tervix::testing::binDir() + "/catalog_harness", "--sync", "--catalog", "--scan"},
                          options);
    ASSERT_EQ(setup.exitCode, 0) << setup.err << logText();

    // The catalog: the served bytes, the agent user's file, trusted by root's reader.
    const std::string written = folder + "/catalog.json";
    testing::writeFile(dir / "served.json", kCatalogBody);
    EXPECT_EQ(testing::runChild({"cmp", dir / "served.json", written}).exitCode, 0) << logText();
    // lstat does not follow a symlink, so a link placed at catalog.json fails the owner and mode
    // checks.
    struct stat st {};
    ASSERT_EQ(::lstat(written.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kAgent);
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so any of them set also fails
    // the check against 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Read as root. "chat.acme-ai.test" matches the entry "acme-ai.test", so a subdomain lookup
    // resolves to its parent's service.
    DomainCatalog readers(written);
    const auto match = readers.match("chat.acme-ai.test");
    ASSERT_TRUE(match.has_value()) << logText();
    EXPECT_EQ(match->service, "Acme AI");
    // `at(0)` throws if the catalog was never requested, which fails the test.
    EXPECT_EQ(plane.requestsTo(kCatalog).at(0).header("X-Tvx-Key"), "k-managed");

    // The inventory: found as the agent user sees this host, posted once.
    const auto posts = plane.requestsTo(kDeviceApps);
    // Exactly one inventory post: none, or a retry, both fail.
    ASSERT_EQ(posts.size(), 1u) << logText();
    const auto body = json::parseObject(posts[0].body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["device"]["os"], "macOS");
    const auto& reported = (*body)["apps"];
    ASSERT_EQ(reported.size(), 2u) << posts[0].body;
    EXPECT_EQ(reported[0]["detection"], "installed");
    EXPECT_EQ(reported[0]["bundle_id"], "com.acme.desk");
    EXPECT_EQ(reported[0]["version"], "7.0");
    EXPECT_EQ(reported[1]["detection"], "running");
    EXPECT_EQ(reported[1]["process_name"], "tvx-e2e-agent");
    for (const char* line :
         {"Catalog synced — 2 entries", "discovered 2 AI app(s)", "reported app inventory: HTTP 201"})
        EXPECT_NE(logText().find(line), std::string::npos) << line << "\n" << logText();
    // No log line may contain "ignored ", so the harness must not skip any catalog entry or app.
    EXPECT_EQ(logText().find("ignored "), std::string::npos) << logText();
}

}  // namespace
}  // namespace catalog_inventory_test
}  // namespace tervix
