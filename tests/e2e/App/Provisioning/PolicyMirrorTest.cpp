// The setup application's policy mirror beside the running policy poller: however the user's
// policy file is replaced, by the poller's writes or by mv and cp, both mirrors end equal to it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <thread>

#include "App/Provisioning/PolicyBridge.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "ProxyExtension/Capture/CapturePolicy.h"
#include "ProxyExtension/Capture/TvxConfig.h"
#include "Shared/DeviceIdentity.h"
#include "Shared/PolicyPaths.h"
#include "tests/support/AgentUserSandbox.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace policy_mirror_test {
namespace {
using namespace std::chrono_literals;
using testing::FixtureReply;
using testing::RecordedRequest;
using testing::waitFor;

// The poll path the fixture answers; requests to it are also scanned below for the tag the poller
// held.
constexpr const char* kPoll = "/api/tervix/v1/connect/guard-config/";
// Number of distinct policies the fixture hands out before it only answers unchanged; the user
// thread makes twice as many replacements.
constexpr int kBurst = 12;

// The tag goes into both the etag and a blocked domain, so different tags give different file
// contents: "v3" gives etag "v3" and block domain "v3.test".
std::string policy(const std::string& tag) {
    return R"({"etag":")" + tag + R"(","block_domains":[")" + tag + R"(.test"]})";
}

// Reads the whole log store again on each call, so a waitFor around it sees lines written later;
// true at the first message holding the text.
bool logged(std::string_view text) {
    for (const auto& entry : platform::readLogStore())
        if (entry.message.find(text) != std::string::npos) return true;
    return false;
}

TEST(PolicyMirrorProgram, ABurstFromThePollerAndFromMvAndCpEndsWithBothMirrorsEqualToTheSource) {
    testing::Sandbox sandbox;
    testing::FixtureControlPlane plane;
    // Each tag the poller holds is answered at once with the next policy, up to the last one,
    // which is then held as unchanged.
    plane.route(kPoll, [](const RecordedRequest& request) {
        // The held value keeps its quotes: a held "\"v3\"" has size 5 and 'v' at index 1, and stoi
        // on "3\"" gives 3, so the reply is v4. No header gives v1; any other held value jumps
        // past the burst.
        const std::string held = request.header("If-None-Match");
        int next = 1;
        if (!held.empty()) next = held.size() > 3 && held[1] == 'v' ? std::stoi(held.substr(2)) + 1 : kBurst + 1;
        if (next > kBurst) {
            FixtureReply unchanged;
            unchanged.status = 304;
            // Unchanged answers come back 300 ms late, while each changed policy is answered
            // without delay.
            unchanged.delayMs = 300;
            return unchanged;
        }
        FixtureReply changed;
        changed.body = policy("v" + std::to_string(next));
        return changed;
    });
    plane.route("/api/tervix/v1/guard/effective/", [](const RecordedRequest&) {
        FixtureReply effective;
        effective.body = R"({"effective":{}})";
        return effective;
    });
    const std::string folder = sandbox.home() + "/.tervix";
    // The config is written before either process starts, so the poller finds the fixture's URL
    // and key on its first read.
    testing::writeFile(folder + "/config",
                       "[connect]\napi_url = " + plane.baseUrl() + "\napi_key = k\nagent_slug = team\n");
    const std::string source = folder + "/policy.json";

    // The bridge is started, and its "PolicyBridge watching" line awaited, before the poller and
    // the user thread write, so every replacement happens while the mirror watches.
    const testing::BackgroundProcess bridge({tervix::testing::binDir() + "/policy_bridge_harness"}, "",
                                            sandbox.childEnvironment());
    ASSERT_TRUE(bridge.started());
    ASSERT_TRUE(waitFor([] { return logged("PolicyBridge watching"); }, 20s));

    auto environment = sandbox.childEnvironment();
    environment.push_back("TERVIX_API_KEY=set");
    const testing::BackgroundProcess daemon({tervix::testing::binDir() + "/TervixPolicyDaemon"}, "", environment);
    ASSERT_TRUE(daemon.started());
    // Replacements by rename and by rewrite in place, interleaved with the poller's writes.
    std::thread user([&] {
        for (int i = 0; i < 2 * kBurst; ++i) {
            const std::string staged = sandbox.home() + "/staged.json";
            testing::writeFile(staged, policy("u" + std::to_string(i)));
            (void)testing::runChild({i % 2 == 0 ? "mv" : "cp", staged, source});
        }
    });
    user.join();
    // True once a poll holds the last burst tag, "\"v12\""; from then on the fixture answers only
    // 304.
    const auto lastHeld = [&] {
        for (const auto& request : plane.requestsTo(kPoll))
            if (request.header("If-None-Match") == "\"v" + std::to_string(kBurst) + "\"") return true;
        return false;
    };
    // The poller keeps polls answered at once a few seconds apart: the burst takes a while.
    ASSERT_TRUE(waitFor(lastHeld, 120s));

    const std::string stateMirror = sandbox.hostPath(app::PolicyBridge::kMirrorPath);
    const std::string container =
        sandbox.home() + "/Library/Group Containers/" + std::string(PolicyPaths::kAppGroup) + "/policy.json";
    // The source is read again on each try, so both mirrors are compared with whichever write came
    // last, the poller's or the user's.
    const auto settled = [&] {
        const std::string final = testing::readFile(source);
        return std::filesystem::exists(stateMirror) && std::filesystem::exists(container) &&
               testing::readFile(stateMirror) == final && testing::readFile(container) == final;
    };
    EXPECT_TRUE(waitFor(settled, 20s));
    // cmp compares the files byte for byte and exits with 0 only when they match.
    EXPECT_EQ(testing::runChild({"cmp", source, stateMirror}).exitCode, 0);
    EXPECT_EQ(testing::runChild({"cmp", source, container}).exitCode, 0);
}

// The setup application's side runs as the agent user and writes the shared state folder from
// managed preferences, a headless enrolment and the policy mirror; root's readers take them.
TEST(PolicyMirrorProgram, AsTheAgentUserTheSetupFilesAreWrittenAndRootReadsThem) {
    // Root is needed to chown the files to the agent uid and to switch to it with setpriv.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the readers run as root, the setup side as another uid";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    constexpr uid_t kAgent = 47140;
    testing::Sandbox sandbox;
    testing::FixtureControlPlane plane;
    const testing::TempDir dir;
    testing::openToAgentUser(sandbox, dir, kAgent);
    const std::string home = dir / "home";
    std::filesystem::create_directories(home + "/.tervix");
    testing::writeFile(home + "/.tervix/policy.json", policy("p1"));
    std::filesystem::create_directories(home + "/Library");
    // Each folder and the policy file go to the agent uid, so the harness running under that uid
    // can read them and write beside them.
    for (const std::string& path : {home, home + "/.tervix", home + "/.tervix/policy.json", home + "/Library"})
        ASSERT_EQ(::chown(path.c_str(), kAgent, kAgent), 0);

    // The machine-wide managed list; in a sandbox its owner is the reading user.
    ASSERT_TRUE(testing::writeManagedPreferences(
        sandbox,
        "<key>api_url</key><string>" + plane.baseUrl() +
            "</string>\n<key>api_key</key><string>k-managed</string>\n"
            "<key>capture_enabled</key><true/>\n"
            "<key>intercept_hosts</key><array><string>api.openai.com</string></array>\n",
        kAgent));
    FixtureReply enrolled;
    enrolled.body = R"({"device_token":"tok-app","tenant_slug":"acme","device_id":"d-1"})";
    plane.route("/api/tervix/v1/endpoint/enroll/", enrolled);

    const std::string id = std::to_string(kAgent);
    // setpriv sets the real and effective uid and gid to the agent's and clears supplementary
    // groups; the environment holds only HOME, the sandbox root and PATH.
    const testing::BackgroundProcess setup(
        {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
         tervix::testing::binDir() + "/policy_bridge_harness", "--sync", "--enroll"},
        "", std::vector<std::string>{"HOME=" + home, "TERVIX_SANDBOX_ROOT=" + sandbox.root(), "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(setup.started());
    ASSERT_TRUE(waitFor([] { return logged("PolicyBridge watching"); }, 60s));
    EXPECT_EQ(plane.requestsTo("/api/tervix/v1/endpoint/enroll/").size(), 1u);

    const std::string folder = sandbox.hostPath("/private/tmp/dev.tervix.setup");
    // lstat checks each entry itself, not a link's target; each of the four files must be owned by
    // the agent uid.
    for (const char* name : {"enroll-config.json", "capture-policy.json", "device-identity.json", "policy.json"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((folder + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, kAgent) << name;
    }
    // From here the readers run in this process as root and must take the files the agent user
    // wrote.
    const auto config = TvxConfig::load();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->apiKey, "k-managed");
    EXPECT_EQ(config->api.host, "127.0.0.1");
    CapturePolicy capture(folder);
    EXPECT_EQ(capture.captureHosts(), (std::vector<std::string>{"api.openai.com"}));
    EXPECT_TRUE(DeviceIdentity::isEnrolled());
    const platform::Logger rootLog("dev.tervix.setup.proxymonitor", "test");
    const auto identity = platform::fs::readSharedFile(folder + "/device-identity.json", rootLog);
    ASSERT_TRUE(identity.text);
    EXPECT_NE(identity.text->find(R"("device_token":"tok-app")"), std::string::npos);
    const auto mirror = platform::fs::readSharedFile(folder + "/policy.json", rootLog);
    EXPECT_EQ(mirror.text, policy("p1"));
    // Neither read reports the file as ignored, and no line anywhere in the log store mentions
    // ignoring one.
    EXPECT_FALSE(identity.ignored || mirror.ignored);
    EXPECT_FALSE(logged("ignored "));
}

}  // namespace
}  // namespace policy_mirror_test
}  // namespace tervix
