// The staged "Tervix Setup --background" as a whole program: no display, a fixture control
// plane, the real openssl and ps, and the launchctl stand-in whose supervisor runs the real
// policy poller. No system extension is approved here, so none is started and the host's
// network configuration is never touched; where a tunnel must come up, the test plays the
// extension host on the saved configuration.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "App/SignIn/KeychainStore.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/SavedConfigurationStore.h"
#include "tests/support/AgentUserSandbox.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/EnrollmentFixture.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/OpensslTool.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/StagedBuild.h"
#include "tests/support/StallingServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace setup_background_test {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;

const std::string kBundle = tervix::testing::binDir() + "/../Tervix Setup.app";
const std::string kSetup = kBundle + "/Contents/MacOS/Tervix Setup";
const std::string kLaunchctl = kBundle + "/Contents/Helpers/platform/launchctl";
constexpr const char* kState = "/private/tmp/dev.tervix.setup";
constexpr const char* kCatalog = "/api/tervix/v1/endpoint/catalog/";
constexpr const char* kAppCatalog = "/api/tervix/v1/endpoint/app-catalog/";
constexpr const char* kDeviceApps = "/api/tervix/v1/endpoint/device-apps/";
constexpr const char* kAgentConfig = "/api/tervix/v1/endpoint/agent-config/";
constexpr const char* kCatalogBody = R"({"entries":[{"service_name":"Acme AI","domain":"acme-ai.test"}]})";

// The "tervix: " lines of a run's standard error, in order.
std::vector<std::string> tervixLines(const std::string& err) {
    std::vector<std::string> out;
    for (const auto& line : testing::lines(err))
        if (line.starts_with("tervix: ")) out.push_back(line);
    return out;
}

std::string logText() {
    std::string text;
    for (const auto& entry : platform::readLogStore())
        text += entry.subsystem + "/" + entry.category + ": " + entry.message + "\n";
    return text;
}

// Routes the control plane answers the bring-up asks for: the catalog, an app catalog of one
// command-line tool, the inventory report, and no agent configured for any tool.
void routeControlPlane(testing::FixtureControlPlane& plane) {
    plane.route(kCatalog, testing::jsonReply(200, kCatalogBody));
    plane.route(kAppCatalog,
                testing::jsonReply(200, R"({"apps":[{"app_name":"Shell","vendor":"GNU","runtime":"cli",)"
                                        R"("bundle_ids":[],"process_names":["bash"],"detect_binaries":[]}]})"));
    plane.route(kDeviceApps, testing::jsonReply(201, "{}"));
    plane.route(kAgentConfig, testing::jsonReply(404, R"({"detail":"no agent"})"));
}

std::string managedPreferences(const std::string& baseUrl) {
    return "<key>api_url</key><string>" + baseUrl +
           "</string>\n<key>api_key</key><string>k-managed</string>\n"
           "<key>capture_enabled</key><integer>1</integer>\n"
           "<key>intercept_hosts</key><array><string>acme-ai.test</string></array>\n";
}

TEST(SetupBackground, UnmanagedRunNeedsNoDisplayAndExitsWithoutAKeeper) {
    testing::Sandbox sandbox;
    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();  // no DISPLAY, no WAYLAND_DISPLAY, no QT_QPA_PLATFORM
    options.timeout = 120s;

    const auto run = testing::runChild({kSetup, "--background"}, options);
    ASSERT_EQ(run.exitCode, 0) << run.err << logText();
    const auto lines = tervixLines(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(tervix: background bootstrap starting \(pid=[0-9]+\))")));
    EXPECT_EQ(lines[1], "tervix: background bootstrap done");
    const std::string log = logText();
    for (const char* line : {"managed-config: no managed config — leaving any local config in place",
                             "daemon-installer: launchctl bootstrap → dev.tervix.policy-daemon loaded",
                             "app-scan: no enroll-config — skip app scan",
                             "auto-install: unmanaged — skipping auto-install (interactive Setup handles it)",
                             "system-log: tervix: background bootstrap done"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_FALSE(std::filesystem::exists(sandbox.hostPath(std::string(kState) + "/keeper.pid")));
    EXPECT_FALSE(std::filesystem::exists(sandbox.hostPath(std::string(kState) + "/enroll-config.json")));

    // An argument that only contains the switch runs neither role: it is refused.
    options.timeout = 30s;
    const auto mistyped = testing::runChild({kSetup, "--backgroundx"}, options);
    EXPECT_FALSE(mistyped.timedOut);
    EXPECT_EQ(mistyped.exitCode, 2) << mistyped.err;
    EXPECT_EQ(mistyped.err.find("tervix: background"), std::string::npos) << mistyped.err;
}

// Managed preferences nested 30,000 deep, as XML and as a binary list, and 60,000 levels that
// the library would read through a NUL after each tag's name, are refused before they are read:
// the run goes on as on an unmanaged machine, and the log says why.
TEST(SetupBackground, ManagedPreferencesTooDeepToReadLeaveTheMachineUnmanaged) {
    const std::string keys = managedPreferences("http://127.0.0.1:9");
    const auto nested = [](int levels, const std::string& open) {
        std::string deep = "<key>deep</key>";
        for (int i = 0; i < levels; ++i)
            deep += open;
        for (int i = 0; i < levels; ++i)
            deep += "</array>";
        return deep;
    };
    struct Form {
        const char* name;
        std::string deep;
        bool binary;
        const char* refusal;
    };
    const std::vector<Form> forms{
        {"XML", nested(30000, "<array>"), false, "nested deeper than 64 levels"},
        {"binary", nested(30000, "<array>"), true, "nested deeper than 64 levels"},
        {"a NUL after each name", nested(60000, std::string("<array\0>", 8)), false, "not a property list"},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        testing::Sandbox sandbox;
        ASSERT_TRUE(testing::writeManagedPreferences(sandbox, keys + form.deep, ::geteuid()));
        const std::string list = sandbox.hostPath("/Library/Managed Preferences/dev.tervix.setup.proxymonitor.plist");
        if (form.binary) {
            const auto converted = testing::runChild(
                {"python3", "-c",
                 "import plistlib, sys\n"
                 "sys.setrecursionlimit(100000)\n"
                 "path = sys.argv[1]\n"
                 "data = plistlib.dumps(plistlib.loads(open(path, 'rb').read()), fmt=plistlib.FMT_BINARY)\n"
                 "open(path, 'wb').write(data)\n",
                 list});
            ASSERT_EQ(converted.exitCode, 0) << converted.err;
            ASSERT_EQ(testing::readFile(list).substr(0, 8), "bplist00");
        }

        testing::ChildOptions options;
        options.env = sandbox.childEnvironment();
        options.timeout = 120s;
        const auto run = testing::runChild({kSetup, "--background"}, options);
        ASSERT_EQ(run.exitCode, 0) << run.err << logText();
        const auto lines = tervixLines(run.err);
        ASSERT_FALSE(lines.empty()) << run.err;
        EXPECT_EQ(lines.back(), "tervix: background bootstrap done") << run.err;
        const std::string log = logText();
        for (const std::string& line : {"managed-config: ignored " + list + ": " + form.refusal,
                                        std::string("managed-config: no managed config — leaving any local config in "
                                                    "place"),
                                        std::string("app-scan: no enroll-config — skip app scan")})
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(sandbox.hostPath(std::string(kState) + "/enroll-config.json")));
    }
}

// A catalog peer that answers 200 and then one byte every two seconds never lets the transfer go
// idle; the catalog's deadline (shortened here) ends it, and the bring-up goes on to its end
// with the catalog it had.
TEST(SetupBackground, ATricklingCatalogDoesNotHoldTheBringUp) {
    testing::Sandbox sandbox;
    testing::StallingServer trickle(testing::StallingServer::Mode::Trickle, 2s);
    app::KeychainStore::ToolCredential credential;
    credential.token = "k-connect";
    credential.apiURL = trickle.baseUrl();
    ASSERT_TRUE(app::KeychainStore::save("connect", credential));
    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    options.env.push_back("TERVIX_CATALOG_DEADLINE_MS=5000");
    options.timeout = 90s;

    const auto started = std::chrono::steady_clock::now();
    const auto run = testing::runChild({kSetup, "--background"}, options);
    ASSERT_FALSE(run.timedOut) << run.err << logText();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(tervixLines(run.err).empty()) << run.err;
    EXPECT_EQ(tervixLines(run.err).back(), "tervix: background bootstrap done");
    const std::string log = logText();
    EXPECT_NE(log.find("catalog-sync: Catalog fetch failed: The request timed out."), std::string::npos) << log;
    EXPECT_GE(trickle.bodyBytesSent(), 1u);
    EXPECT_FALSE(std::filesystem::exists(sandbox.hostPath(std::string(kState) + "/catalog.json")));
    for (const char* label : {"dev.tervix.policy-daemon", "dev.tervix.flow-uploader", "dev.tervix.cowork-watcher"})
        (void)testing::runChild({kLaunchctl, "bootout", "gui/" + std::to_string(::getuid()) + "/" + label}, options);
}

// The agent user runs the bring-up of a managed machine whose root side (the proxy extension)
// made the shared folder first; root's readers trust what it wrote.
TEST(SetupBackground, ManagedRunAsTheAgentUserEnrolsAndExitsAfterTheBringUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the extension's side runs as root, the setup as another uid";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    constexpr uid_t kAgent = 47152;
    testing::Sandbox sandbox;
    const testing::TempDir dir;
    testing::openToAgentUser(sandbox, dir, kAgent);
    const std::string home = dir / "home";
    // The login's private runtime folder, as the host gives every signed-in user one.
    const std::string runtime = sandbox.hostPath("/run/user/" + std::to_string(kAgent));
    for (const auto& folder : {home, runtime}) {
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), kAgent, kAgent), 0);
        ::chmod(folder.c_str(), 0700);
    }

    const platform::Logger rootLog("dev.tervix.setup.proxymonitor", "test");
    const std::string folder = sandbox.hostPath(kState);
    ASSERT_TRUE(platform::fs::openSharedDirectory(folder, rootLog));

    testing::EnrollmentControlPlane enrolment;
    auto& plane = enrolment.server();
    routeControlPlane(plane);
    ASSERT_TRUE(testing::writeManagedPreferences(sandbox, managedPreferences(plane.baseUrl()), kAgent));

    const std::string id = std::to_string(kAgent);
    testing::ChildOptions options;
    options.env = {"HOME=" + home, "TERVIX_SANDBOX_ROOT=" + sandbox.root(), "PATH=/usr/bin:/bin"};
    options.timeout = 150s;
    // The application runs from where the agent user can reach it, wherever the checkout lies.
    const testing::StagedBuild staged({"Tervix Setup.app"});
    ASSERT_TRUE(staged.staged());
    const std::string bundle = staged.path("Tervix Setup.app");
    const auto asAgent = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
        return testing::runChild(argv, options);
    };
    const auto started = std::chrono::steady_clock::now();
    const auto run = asAgent({bundle + "/Contents/MacOS/Tervix Setup", "--background"});
    ASSERT_EQ(run.exitCode, 0) << run.err << logText();
    // No tunnel comes up without a configuration: the bring-up waits its 45 s.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 45s);

    const auto lines = tervixLines(run.err);
    const std::vector<std::string> expected{
        "tervix: managed + unenrolled → direct headless enroll",
        "tervix: direct enroll result present=true",
        "tervix: mdm-managed proxy config present=false",
        "tervix: capture bring-up done — proxy active=false enrolled=true",
        "tervix: background bootstrap done",
    };
    ASSERT_EQ(lines.size(), expected.size() + 1) << run.err;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected) << run.err;

    // The enrolment posted a real request made by openssl: it verifies, names the host, uses P-256.
    const auto enrols = plane.requestsTo(testing::EnrollmentControlPlane::kPath);
    ASSERT_EQ(enrols.size(), 1u) << logText();
    EXPECT_EQ(enrols[0].header("X-Tvx-Key"), "k-managed");
    const auto body = json::parseObject(enrols[0].body);
    ASSERT_TRUE(body.has_value());
    const std::string csr = (*body)["csr_pem"].get<std::string>();
    std::string verified;
    EXPECT_EQ(testing::opensslStatus({"req", "-noout", "-verify"}, verified, csr), 0) << verified;
    const std::string text = testing::openssl({"req", "-noout", "-text"}, csr);
    EXPECT_NE(text.find("prime256v1"), std::string::npos) << text;
    EXPECT_NE(testing::openssl({"req", "-noout", "-subject"}, csr).find("CN"), std::string::npos);

    // Every file the run wrote for the other side is the agent user's and trusted by root.
    for (const char* name : {"enroll-config.json", "capture-policy.json", "catalog.json", "device-identity.json"}) {
        SCOPED_TRACE(name);
        const auto file = platform::fs::readSharedFile(folder + "/" + name, rootLog);
        EXPECT_FALSE(file.ignored);
        ASSERT_TRUE(file.text.has_value());
        struct stat st {};
        ASSERT_EQ(::lstat((folder + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kAgent);
    }
    const auto seed = json::parseObject(*platform::fs::readSharedFile(folder + "/capture-policy.json", rootLog).text);
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ((*seed)["intercept_hosts"], json::Value::array({"acme-ai.test"}));
    EXPECT_EQ(*platform::fs::readSharedFile(folder + "/catalog.json", rootLog).text, kCatalogBody);
    EXPECT_FALSE(std::filesystem::exists(folder + "/keeper.pid"));

    // The inventory report was answered before the process ended, and the agent configuration
    // was asked for with the enrolled device's credentials.
    const auto reports = plane.requestsTo(kDeviceApps);
    ASSERT_EQ(reports.size(), 1u) << logText();
    EXPECT_NE(logText().find("reported app inventory: HTTP 201"), std::string::npos) << logText();
    ASSERT_FALSE(plane.requestsTo(kAgentConfig).empty());
    EXPECT_TRUE(plane.requestsTo(kAgentConfig).at(0).hasHeader("X-Tvx-Device"));

    // The policy poller runs under the agent user's supervisor, the real program.
    const std::string launchctl = bundle + "/Contents/Helpers/platform/launchctl";
    const auto print = asAgent({launchctl, "print", "gui/" + id + "/dev.tervix.policy-daemon"});
    ASSERT_EQ(print.exitCode, 0) << print.out << print.err << logText();
    const auto at = print.out.find("pid = ");
    ASSERT_NE(at, std::string::npos) << print.out;
    const int poller = std::stoi(print.out.substr(at + 6));
    std::error_code error;
    EXPECT_TRUE(std::filesystem::read_symlink("/proc/" + std::to_string(poller) + "/exe", error)
                    .string()
                    .ends_with("/TervixPolicyDaemon"));
    for (const char* label : {"dev.tervix.policy-daemon", "dev.tervix.flow-uploader", "dev.tervix.cowork-watcher"})
        (void)asAgent({launchctl, "bootout", "gui/" + id + "/" + label});
}

// Two resident keepers: the newer one's keeper.pid ends the older at its next tick. A deleted
// file leaves a keeper running; an empty one ends it.
// A managed URL that carries a password, written without its scheme so that it does not parse:
// the import and the catalog sync show it, masked, and the password reaches no log.
TEST(SetupBackground, AManagedApiUrlIsLoggedWithoutItsPassword) {
    testing::Sandbox sandbox;
    const std::string password = "pw-5e02b8";
    const std::string hostPort = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    ASSERT_TRUE(
        testing::writeManagedPreferences(sandbox, managedPreferences("tvx:" + password + "@" + hostPort), ::geteuid()));
    const auto env = sandbox.childEnvironment();
    const testing::TempDir out;
    {
        testing::ProgramRun run({kSetup, "--background"}, env, out / "run.err");
        ASSERT_TRUE(testing::waitFor(
            [&] { return logText().find("catalog-sync: Bad apiURL: ***@" + hostPort) != std::string::npos; }, 60s))
            << logText() << testing::readFile(out / "run.err");
        EXPECT_NE(logText().find("managed-config: synced managed config (api_url=***@" + hostPort + ")"),
                  std::string::npos)
            << logText();
    }
    for (const char* label : {"dev.tervix.policy-daemon", "dev.tervix.flow-uploader", "dev.tervix.cowork-watcher"}) {
        testing::ChildOptions options;
        options.env = env;
        (void)testing::runChild({kLaunchctl, "bootout", "gui/" + std::to_string(::getuid()) + "/" + label}, options);
    }
    EXPECT_EQ(logText().find(password), std::string::npos) << logText();
    EXPECT_EQ(testing::readFile(out / "run.err").find(password), std::string::npos);
    EXPECT_EQ(testing::readFile(sandbox.hostPath("/tmp/tervix-setup.log")).find(password), std::string::npos);
}

TEST(SetupBackground, TheNewerKeeperTakesOverAndAnEmptyPidFileEndsIt) {
    testing::Sandbox sandbox;
    testing::FixtureControlPlane plane;
    routeControlPlane(plane);
    testing::writeFile(sandbox.hostPath("/private/tmp/dev.tervix.setup/device-identity.json"),
                       R"({"device_token":"t","tenant_slug":"acme","api_url":")" + plane.baseUrl() + "\"}");
    ASSERT_TRUE(testing::writeManagedPreferences(sandbox, managedPreferences(plane.baseUrl()), ::geteuid()));

    // The managed transparent-proxy configuration, and the extension host's side of it: every
    // start request connects the tunnel.
    const platform::SavedConfigurationStore store;
    ASSERT_TRUE(store.saveTransparentProxy(
        {"dev.tervix.setup.proxymonitor", "Tervix", true, platform::TransparentProxyConfiguration::Request::stop}));
    std::atomic<bool> hosting{true};
    std::thread host([&] {
        while (hosting) {
            const auto saved = store.loadTransparentProxy();
            const bool wanted = saved && saved->request == platform::TransparentProxyConfiguration::Request::start;
            const auto want = wanted ? platform::NEVPNStatus::connected : platform::NEVPNStatus::disconnected;
            if (store.loadStatus() != want) (void)store.publishStatus(want);
            std::this_thread::sleep_for(50ms);
        }
    });
    struct Join {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Join() {
            flag = false;
            thread.join();
        }
    } join{hosting, host};

    const std::string pidFile = sandbox.hostPath(std::string(kState) + "/keeper.pid");
    const std::string degraded = sandbox.hostPath(std::string(kState) + "/uploader-degraded.json");
    const testing::TempDir out;
    const auto env = sandbox.childEnvironment();

    testing::ProgramRun first({kSetup, "--background"}, env, out / "first.err");
    const std::string firstPid = std::to_string(first.pid());
    ASSERT_TRUE(testing::waitFor([&] { return testing::readFile(pidFile) == firstPid; }, 90s))
        << testing::readFile(out / "first.err");
    auto firstLines = tervixLines(testing::readFile(out / "first.err"));
    EXPECT_NE(std::find(firstLines.begin(), firstLines.end(),
                        "tervix: capture bring-up done — proxy active=true enrolled=true"),
              firstLines.end())
        << testing::readFile(out / "first.err");
    EXPECT_EQ(firstLines.back(), "tervix: tunnel-keeper resident (pid=" + firstPid + ") — auto-reconnect on drop");

    // Without its file the keeper keeps ticking (the degraded-delivery repair shows the tick).
    std::filesystem::remove(pidFile);
    testing::writeFile(degraded, R"({"reason":"delivery_stall"})");
    const std::string repair = "tervix: uploader flagged degraded delivery — re-syncing credential + enroll check";
    ASSERT_TRUE(
        testing::waitFor([&] { return testing::readFile(out / "first.err").find(repair) != std::string::npos; }, 40s));
    EXPECT_FALSE(first.exitStatus(0ms).has_value());
    EXPECT_FALSE(std::filesystem::exists(pidFile));
    std::filesystem::remove(degraded);

    testing::ProgramRun second({kSetup, "--background"}, env, out / "second.err");
    const std::string secondPid = std::to_string(second.pid());
    ASSERT_TRUE(testing::waitFor([&] { return testing::readFile(pidFile) == secondPid; }, 90s))
        << testing::readFile(out / "second.err");
    EXPECT_EQ(first.exitStatus(35s), std::optional<int>(0)) << testing::readFile(out / "first.err");
    firstLines = tervixLines(testing::readFile(out / "first.err"));
    EXPECT_EQ(firstLines.back(), "tervix: newer tunnel-keeper (" + secondPid + ") took over — exiting");

    testing::writeFile(pidFile, "");
    EXPECT_EQ(second.exitStatus(35s), std::optional<int>(0)) << testing::readFile(out / "second.err");
    EXPECT_EQ(tervixLines(testing::readFile(out / "second.err")).back(),
              "tervix: newer tunnel-keeper () took over — exiting");
    for (const char* label : {"dev.tervix.policy-daemon", "dev.tervix.flow-uploader", "dev.tervix.cowork-watcher"}) {
        testing::ChildOptions options;
        options.env = env;
        (void)testing::runChild({kLaunchctl, "bootout", "gui/" + std::to_string(::getuid()) + "/" + label}, options);
    }
}

}  // namespace
}  // namespace setup_background_test
}  // namespace tervix
