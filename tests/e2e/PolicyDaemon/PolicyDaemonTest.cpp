// TervixPolicyDaemon as a whole program against the fixture control plane: what it asks, what it
// writes in the user's folder and the shared state folder, and how it holds a long poll.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Tools/PlatformUUID.h"
#include "ProxyExtension/Capture/CapturePolicy.h"
#include "Shared/ActivityLog.h"
#include "Shared/DeviceIdentity.h"
#include "tests/support/ActivityEntries.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/StallingServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace policy_daemon_test {
namespace {
using namespace std::chrono_literals;
using testing::FixtureReply;
using testing::RecordedRequest;
using testing::waitFor;

constexpr const char* kPoll = "/api/tervix/v1/connect/guard-config/";
constexpr const char* kEffective = "/api/tervix/v1/guard/effective/";
constexpr const char* kStateFolder = "/private/tmp/dev.tervix.setup";
constexpr const char* kPolicy =
    R"({"etag":"v2","block_domains":["blocked.test"],"guard_config":{"capture":{"enabled":true,"hosts":["a.test","b.test"]}}})";
constexpr const char* kEffectiveBody = "{\"effective\":{\"mode\":\"strict\"}, \"hooks\":{}}\n";

FixtureReply reply(int status, std::string body = "", int delayMs = 0) {
    FixtureReply out;
    out.status = status;
    out.body = std::move(body);
    out.delayMs = delayMs;
    return out;
}

size_t logged(std::string_view text) {
    size_t count = 0;
    for (const auto& entry : platform::readLogStore())
        count += entry.message.find(text) != std::string::npos ? 1 : 0;
    return count;
}

std::string logText() {
    std::string text;
    for (const auto& entry : platform::readLogStore())
        text += entry.category + ": " + entry.message + "\n";
    return text;
}

class PolicyDaemonProgram : public ::testing::Test {
protected:
    // The policy once, then a 304 for the tag it carries, each held briefly as a server would.
    void servePolicy(int holdMs = 300) {
        plane_.route(kPoll, [holdMs](const RecordedRequest& request) {
            if (request.header("If-None-Match") == "\"v2\"") return reply(304, "", holdMs);
            return reply(200, kPolicy);
        });
        plane_.route(kEffective, reply(200, kEffectiveBody));
    }
    void writeProfile(const std::string& url) {
        testing::writeFile(sandbox_.home() + "/.tervix/config",
                           "[connect]\napi_url = " + url + "\napi_key = k-secret\nagent_slug = team\n");
    }
    void start(std::vector<std::string> extra = {}) {
        auto environment = sandbox_.childEnvironment();
        environment.push_back("TERVIX_API_KEY=set");
        environment.insert(environment.end(), extra.begin(), extra.end());
        daemon_ = std::make_unique<testing::BackgroundProcess>(
            std::vector<std::string>{tervix::testing::binDir() + "/TervixPolicyDaemon"}, "", environment);
        ASSERT_TRUE(daemon_->started());
    }
    std::string userFile(const std::string& name) const { return sandbox_.home() + "/.tervix/" + name; }
    std::string stateFile(const std::string& name) const {
        return sandbox_.hostPath(std::string(kStateFolder) + "/" + name);
    }

    testing::Sandbox sandbox_;
    testing::FixtureControlPlane plane_;
    std::unique_ptr<testing::BackgroundProcess> daemon_;
};

TEST_F(PolicyDaemonProgram, PollsStoresThePolicyFetchesTheEffectiveSettingsAndDerivesCapture) {
    servePolicy();
    writeProfile(plane_.baseUrl() + "/");
    start();
    // The third poll shows that the second one has been answered; polls answered at once are a
    // few seconds apart.
    ASSERT_TRUE(waitFor([&] { return plane_.requestsTo(kPoll).size() >= 3; }, 40s)) << logText();
    const pid_t pid = daemon_->pid();
    daemon_.reset();

    EXPECT_EQ(logged("TervixPolicyDaemon starting (pid=" + std::to_string(pid) + ")"), 1u) << logText();
    EXPECT_EQ(logged("Resolving credentials from ~/.tervix/config…"), 1u);
    EXPECT_EQ(logged("Using profile [connect] api=" + plane_.baseUrl() + "/"), 1u);
    const auto requests = plane_.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, std::string(kPoll) + "?wait=300&agent_slug=team");
    EXPECT_EQ(requests[0].header("X-Tvx-Key"), "k-secret");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_FALSE(requests[0].hasHeader("If-None-Match"));
    const auto uuid = platform::platformUUID();
    ASSERT_TRUE(uuid);
    EXPECT_EQ(requests[1].target, std::string(kEffective) + "?agent_slug=team&hardware_uuid=" + *uuid);
    EXPECT_EQ(requests[1].header("X-Tvx-Key"), "k-secret");
    EXPECT_FALSE(requests[1].hasHeader("If-None-Match"));
    EXPECT_EQ(requests[2].header("If-None-Match"), "\"v2\"");

    // Byte for byte what the control plane sent, as `cmp` sees it.
    const testing::TempDir dir;
    testing::writeFile(dir / "policy", kPolicy);
    testing::writeFile(dir / "effective", kEffectiveBody);
    EXPECT_EQ(testing::runChild({"cmp", dir / "policy", userFile("policy.json")}).exitCode, 0);
    EXPECT_EQ(testing::runChild({"cmp", dir / "effective", userFile("guard-effective.json")}).exitCode, 0);
    EXPECT_EQ(testing::readFile(userFile("policy-etag.json")), R"({"etag":"v2"})");

    // The proxy extension's reader takes the capture policy as intended.
    struct stat st {};
    ASSERT_EQ(::stat(stateFile("capture-policy.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(testing::readFile(stateFile("capture-policy.json")),
              R"({"enabled":true,"intercept_hosts":["a.test","b.test"],"suppress_ech":false})");
    CapturePolicy capture(sandbox_.hostPath(kStateFolder));
    EXPECT_EQ(capture.captureHosts(), (std::vector<std::string>{"a.test", "b.test"}));
    EXPECT_TRUE(capture.shouldIntercept("api.b.test", "curl"));
    EXPECT_FALSE(capture.suppressECH());

    // One line per attempt, each a JSON object with sorted keys to jq.
    const std::string activity = ActivityLog::path(ActivityLog::Component::PolicyDaemon);
    const auto sorted = testing::runChild({"jq", "-r", "keys_unsorted == keys and .method == \"GET\"", activity});
    ASSERT_EQ(sorted.exitCode, 0) << sorted.err;
    EXPECT_EQ(sorted.out.find("false"), std::string::npos) << sorted.out;
    const auto entries = testing::activityEntries(ActivityLog::Component::PolicyDaemon);
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[0]["url"], plane_.baseUrl() + kPoll + "?wait=300&agent_slug=team");
    EXPECT_EQ(entries[0]["status"], 200);
    EXPECT_EQ(entries[2]["status"], 304);
    EXPECT_EQ(testing::readFile(activity).find("k-secret"), std::string::npos);
}

TEST_F(PolicyDaemonProgram, AClosedPortIsAPollErrorAndAMissingRegistryToolLeavesOutTheUuid) {
    writeProfile("http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()));
    const testing::TempDir noTools;
    start({"TERVIX_PLATFORM_TOOLS=" + noTools.path()});
    ASSERT_TRUE(waitFor([&] { return logged("Unexpected HTTP 0") == 1; }, 20s)) << logText();
    EXPECT_EQ(logged("Poll error: "), 1u);
    const auto entries = testing::activityEntries(ActivityLog::Component::PolicyDaemon);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["status"], 0);
    EXPECT_TRUE(entries[0].contains("error"));
    daemon_.reset();

    servePolicy();
    writeProfile(plane_.baseUrl());
    start({"TERVIX_PLATFORM_TOOLS=" + noTools.path()});
    ASSERT_TRUE(waitFor([&] { return plane_.requestsTo(kPoll).size() >= 2; }, 20s)) << logText();
    const auto effective = plane_.requestsTo(kEffective);
    ASSERT_EQ(effective.size(), 1u);
    EXPECT_EQ(effective[0].target, std::string(kEffective) + "?agent_slug=team");
}

// The server holds the poll past the platform's usual one-minute request limit.
TEST_F(PolicyDaemonProgram, APollHeldLongerThanAMinuteEndsAsA304) {
    std::atomic<int> polls = 0;
    plane_.route(kPoll, [&](const RecordedRequest&) { return reply(304, "", ++polls == 1 ? 65000 : 2000); });
    writeProfile(plane_.baseUrl());
    start();
    ASSERT_TRUE(waitFor([&] { return polls >= 2; }, 90s)) << logText();
    daemon_.reset();
    const auto entries = testing::activityEntries(ActivityLog::Component::PolicyDaemon);
    ASSERT_GE(entries.size(), 1u);
    EXPECT_EQ(entries[0]["status"], 304);
    EXPECT_GE(entries[0]["ms"].get<int>(), 65000);
    EXPECT_EQ(logged("Poll error"), 0u) << logText();
    EXPECT_EQ(logged("Unexpected HTTP"), 0u);
}

// A policy.json that cannot be replaced (a folder with a file in it stands in its place): no tag
// is kept and nothing is reported as updated, so each poll asks for the policy again, a few
// seconds after the one before rather than at once. Once the folder is gone the policy is stored.
TEST_F(PolicyDaemonProgram, APolicyThatCannotBeStoredIsAskedForAgainAFewSecondsApart) {
    using Clock = std::chrono::steady_clock;
    struct Arrivals {
        std::mutex mutex;
        std::vector<Clock::time_point> times;
    };
    const auto arrivals = std::make_shared<Arrivals>();
    plane_.route(kPoll, [arrivals](const RecordedRequest& request) {
        {
            const std::lock_guard lock(arrivals->mutex);
            arrivals->times.push_back(Clock::now());
        }
        if (request.header("If-None-Match") == "\"v2\"") return reply(304, "", 300);
        return reply(200, kPolicy);
    });
    plane_.route(kEffective, reply(200, kEffectiveBody));
    testing::writeFile(userFile("policy.json/held"), "x");
    writeProfile(plane_.baseUrl());
    start();
    ASSERT_TRUE(waitFor([&] { return plane_.requestsTo(kPoll).size() >= 3; }, 40s)) << logText();

    for (const auto& poll : plane_.requestsTo(kPoll))
        EXPECT_FALSE(poll.hasHeader("If-None-Match")) << poll.header("If-None-Match");
    EXPECT_GE(logged("atomic write to " + userFile("policy.json") + " failed"), 2u) << logText();
    EXPECT_EQ(logged("policy updated"), 0u);
    EXPECT_FALSE(std::filesystem::exists(userFile("policy-etag.json")));
    EXPECT_TRUE(plane_.requestsTo(kEffective).empty());
    {
        const std::lock_guard lock(arrivals->mutex);
        // The poller spaces the starts of its polls 3 s apart; arrivals may come a little closer.
        for (size_t i = 1; i < arrivals->times.size(); ++i)
            EXPECT_GE(arrivals->times[i] - arrivals->times[i - 1], 2500ms) << "poll " << i;
    }

    std::filesystem::remove_all(userFile("policy.json"));
    ASSERT_TRUE(waitFor([&] { return logged("policy updated") == 1; }, 30s)) << logText();
    EXPECT_EQ(testing::readFile(userFile("policy.json")), kPolicy);
    EXPECT_EQ(testing::readFile(userFile("policy-etag.json")), R"({"etag":"v2"})");
    ASSERT_TRUE(waitFor([&] { return plane_.requestsTo(kPoll).back().header("If-None-Match") == "\"v2\""; }, 30s));
}

// The log store is readable by every local user: a password in the configured URL is masked in
// the lines that show it, and never reaches the store or the activity log.
TEST_F(PolicyDaemonProgram, APasswordInTheApiUrlNeverReachesTheLogStore) {
    const std::string password = "pw-9d41c7";
    const std::string hostPort = plane_.baseUrl().substr(std::string("http://").size());
    plane_.route(kPoll, reply(304, "", 300));
    writeProfile("http://tvx:" + password + "@" + hostPort + "/");
    start();
    ASSERT_TRUE(waitFor([&] { return logged("Using profile [connect] api=http://***@" + hostPort + "/") == 1; }, 20s))
        << logText();
    ASSERT_TRUE(waitFor([&] { return !plane_.requestsTo(kPoll).empty(); }, 20s)) << logText();

    // The same URL without its scheme no longer parses; the next pass says so.
    writeProfile("tvx:" + password + "@" + hostPort);
    ASSERT_TRUE(waitFor([&] { return logged("Bad apiUrl in config: ***@" + hostPort) == 1; }, 30s)) << logText();
    daemon_.reset();

    EXPECT_EQ(logText().find(password), std::string::npos) << logText();
    EXPECT_EQ(testing::readFile(ActivityLog::path(ActivityLog::Component::PolicyDaemon)).find(password),
              std::string::npos);
}

// The most memory the process has held, from the kernel's own count.
size_t peakResidentBytes(pid_t pid) {
    for (const auto& line : testing::lines(testing::readFile("/proc/" + std::to_string(pid) + "/status")))
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// An answer that never ends is cut off at the poller's cap: the peer gets rid of little more
// than the cap, the process stays small and alive in its pause, and the stored policy stays.
TEST_F(PolicyDaemonProgram, AnEndlessAnswerIsCutOffAndTheStoredPolicyStays) {
    testing::StallingServer endless(testing::StallingServer::Mode::Endless);
    testing::writeFile(userFile("policy.json"), kPolicy);
    writeProfile(endless.baseUrl());
    start();
    ASSERT_TRUE(waitFor([&] { return logged("Unexpected HTTP 0") == 1; }, 30s)) << logText();
    EXPECT_EQ(logged("Poll error: response body larger than 8388608 bytes; the transfer was ended"), 1u) << logText();
    EXPECT_EQ(testing::readFile(userFile("policy.json")), kPolicy);
    EXPECT_LT(endless.bodyBytesSent(), size_t{32} << 20);
    const size_t peak = peakResidentBytes(daemon_->pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, size_t{64} << 20) << peak;
    EXPECT_EQ(endless.connections(), 1);
}

// A tag holding CR LF, from a control plane that answers every request with it, is never
// stored, and no request carries it: on the wire there is no If-None-Match and no injected
// header.
TEST_F(PolicyDaemonProgram, AnEtagHoldingCrLfNeverReachesTheWire) {
    const std::string policy = R"({"etag":"v1\r\nX-Injected: yes","guard_config":{}})";
    testing::StallingServer plane(policy);
    writeProfile(plane.baseUrl());
    start();
    // The first poll, its effective fetch and the next poll.
    ASSERT_TRUE(waitFor([&] { return plane.rawRequests().size() >= 3; }, 60s)) << logText();
    daemon_.reset();
    const auto raw = plane.rawRequests();
    EXPECT_NE(raw[0].find("GET /api/tervix/v1/connect/guard-config/?wait=300&agent_slug=team HTTP/1.1\r\n"),
              std::string::npos)
        << raw[0];
    for (const auto& request : raw) {
        EXPECT_EQ(request.find("X-Injected"), std::string::npos) << request;
        EXPECT_EQ(request.find("If-None-Match"), std::string::npos) << request;
    }
    EXPECT_EQ(testing::readFile(userFile("policy.json")), policy);
    EXPECT_FALSE(std::filesystem::exists(userFile("policy-etag.json")));
    EXPECT_GE(logged("policy etag holds CR, LF or NUL — not stored"), 1u);
}

// The poller runs as the agent user and meets root's side in the shared state folder: it reads
// the device enrolment the root extension wrote and writes the capture policy root reads.
TEST_F(PolicyDaemonProgram, AcrossUsersTheDeviceEnrolmentIsReadAndTheCapturePolicyReachesRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the extension's side runs as root, the poller as another uid";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    constexpr uid_t kAgent = 47130;
    const testing::TempDir dir;
    ::chmod(std::string(platform::paths::parentOf(sandbox_.root())).c_str(), 0755);
    ::chmod(dir.path().c_str(), 0755);
    for (const char* folder : {"/tmp", "/var/tmp"}) {
        std::filesystem::create_directories(sandbox_.hostPath(folder));
        ::chmod(sandbox_.hostPath(folder).c_str(), 01777);
    }
    testing::writeFile(sandbox_.hostPath(std::string(platform::fs::kAgentUserSetting)), std::to_string(kAgent) + "\n");
    // As root's services do once they have logged: the agent user cannot make its own folder.
    ASSERT_TRUE(platform::prepareLogStoreFolder(kAgent));
    const std::string home = dir / "home";
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kAgent, kAgent), 0);

    // Root's enrolment, written as the extension writes it.
    const platform::Logger rootLog("dev.tervix.setup.proxymonitor", "test");
    ASSERT_TRUE(platform::fs::writeSharedFile(
        sandbox_.hostPath(std::string(DeviceIdentity::kIdentityFile)),
        platform::json::dumpCompact(
            {{"device_token", "tok-root"}, {"tenant_slug", "acme"}, {"api_url", plane_.baseUrl()}}),
        0644, rootLog));
    plane_.route("/api/tervix/v1/endpoint/agent-config/",
                 reply(200, R"({"upload_api_key":"up-1","agent_slug":"team"})"));
    servePolicy();

    const std::string id = std::to_string(kAgent);
    daemon_ = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                 tervix::testing::binDir() + "/TervixPolicyDaemon"},
        "", std::vector<std::string>{"HOME=" + home, "TERVIX_SANDBOX_ROOT=" + sandbox_.root(), "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(daemon_->started());
    ASSERT_TRUE(waitFor([&] { return plane_.requestsTo(kPoll).size() >= 2; }, 20s)) << logText();
    daemon_.reset();

    const auto polls = plane_.requestsTo(kPoll);
    EXPECT_EQ(polls[0].header("X-Tvx-Key"), "up-1");
    EXPECT_EQ(polls[0].target, std::string(kPoll) + "?wait=300&agent_slug=team");
    EXPECT_EQ(logged("Using profile [device] api=" + plane_.baseUrl()), 1u) << logText();
    EXPECT_EQ(plane_.requestsTo("/api/tervix/v1/endpoint/agent-config/")[0].header("X-Tvx-Device"), "tok-root");

    struct stat st {};
    ASSERT_EQ(::lstat(stateFile("capture-policy.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kAgent);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::lstat((home + "/.tervix/policy.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kAgent);
    CapturePolicy capture(sandbox_.hostPath(kStateFolder));
    EXPECT_EQ(capture.captureHosts(), (std::vector<std::string>{"a.test", "b.test"}));
    EXPECT_EQ(logged("ignored "), 0u) << logText();
}

}  // namespace
}  // namespace policy_daemon_test
}  // namespace tervix
