// TervixFlowUploader as a whole program against the fixture control plane, in a zone west of
// UTC, its waits sped up by the test setting. The test plays the supervisor: it restarts the
// program after each exit, as launchd does after exit status 1.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Shared/ActivityLog.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

extern char** environ;

namespace tervix {
namespace {
using namespace std::chrono_literals;
namespace json = platform::json;
using testing::waitFor;

// Flows route of the fixture control plane; the program posts its batches of events here.
constexpr const char* kFlows = "/api/tervix/v1/endpoint/flows/";
// Beacon route; health reports are posted here, and their answer follows the flows status (see the
// constructor).
constexpr const char* kHealth = "/api/tervix/v1/endpoint/health/";
// Shared state folder as the program sees it; stateFile maps it into the sandbox on the host.
constexpr const char* kStateFolder = "/private/tmp/dev.tervix.setup";
// API key written into the profile; the tests check that it is sent as a header and that it never
// shows up in logs or state files.
constexpr const char* kKey = "k-e2e-9f3a71c2";
// Unprivileged uid and gid that the third test switches to through setpriv; it is also written
// into the agent-user setting.
constexpr uid_t kAgent = 47130;

using testing::ProgramRun;

// Fixture that plays the control plane and the supervisor. The route handlers and the test body
// share flowsStatus_ and answered_, so every access to them takes mutex_.
class FlowUploaderProgram : public ::testing::Test {
protected:
    FlowUploaderProgram() {
        // Each flows body is stored with the status it got, so helpers can tell acknowledged
        // events from refused ones after the fact.
        plane_.route(kFlows, [this](const testing::RecordedRequest& request) {
            std::lock_guard lock(mutex_);
            answered_.emplace_back(request.body, flowsStatus_);
            testing::FixtureReply reply;
            reply.status = flowsStatus_;
            return reply;
        });
        plane_.route(kHealth, [this](const testing::RecordedRequest&) {
            std::lock_guard lock(mutex_);
            testing::FixtureReply reply;
            // The beacon gets 200 while flows get 201, and otherwise the same status. A 401 on
            // flows therefore refuses beacons too.
            reply.status = flowsStatus_ == 201 ? 200 : flowsStatus_;
            return reply;
        });
    }

    // TZ=XYZ+7 is a POSIX zone seven hours west of UTC, so local times carry -0700. The time-scale
    // setting shortens the program's waits.
    [[nodiscard]] std::vector<std::string> environment(const std::string& home) const {
        return {"HOME=" + home, "TERVIX_SANDBOX_ROOT=" + sandbox_.root(), "PATH=/usr/bin:/bin", "TZ=XYZ+7",
                "TERVIX_FLOW_UPLOADER_TIME_SCALE=20"};
    }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that
    // return void.
    std::unique_ptr<ProgramRun> start() {
        auto run = std::make_unique<ProgramRun>(
            std::vector<std::string>{tervix::testing::binDir() + "/TervixFlowUploader"}, environment(sandbox_.home()));
        EXPECT_TRUE(run->started());
        return run;
    }
    // The profile's api_url is the fixture's base URL with a trailing slash.
    void writeProfile(const std::string& home) const {
        testing::writeFile(home + "/.tervix/config",
                           "[connect]\napi_url = " + plane_.baseUrl() + "/\napi_key = " + kKey + "\n");
    }
    // What the content filter logs for one flow.
    static void logFlow(const std::string& process) {
        // Every call logs the same flowid, so the tests tell events apart only by process name.
        platform::Logger("dev.tervix.setup.flowmonitor", "filter")
            .notice(
                "ai-flow process=%{public}s sni=%{public}s port=%{public}s proto=%{public}s service=%{public}s "
                "flowid=%{public}s",
                process, "api.openai.com", "443", "tcp", "OpenAI", "6F1C2B3A-0000-4000-8000-000000000001");
    }
    // Flows get `status`; the beacon gets it too, or 200 for 201.
    void answerFlows(int status) {
        // Takes effect from the next request on; requests already answered keep their recorded
        // status.
        std::lock_guard lock(mutex_);
        flowsStatus_ = status;
    }
    // The events of every flows request with the status it was answered with.
    [[nodiscard]] std::vector<std::pair<json::Value, int>> flowEvents() const {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<json::Value, int>> out;
        for (const auto& [body, status] : answered_) {
            // A body that does not parse counts as an empty object and adds no events.
            const auto batch = json::parse(body).value_or(json::Value::object());
            for (const auto& event : batch.value("events", json::Value::array()))
                out.emplace_back(event, status);
        }
        return out;
    }
    // Counts only 2xx answers: for example 201/100 == 2 counts, and 500/100 == 5 does not.
    [[nodiscard]] size_t acknowledged(const std::string& process) const {
        size_t count = 0;
        for (const auto& [event, status] : flowEvents())
            count += status / 100 == 2 && event["process_name"] == process ? 1 : 0;
        return count;
    }
    [[nodiscard]] std::vector<json::Value> beacons() const {
        std::vector<json::Value> out;
        for (const auto& request : plane_.requestsTo(kHealth))
            out.push_back(json::parse(request.body).value_or(json::Value::object()));
        return out;
    }
    // Maps a name in the state folder to its path on the host inside the sandbox.
    [[nodiscard]] std::string stateFile(const std::string& name) const {
        return sandbox_.hostPath(std::string(kStateFolder) + "/" + name);
    }
    // Joins every log-store entry as "category: message" so failed waits print the program's log.
    static std::string logText() {
        std::string text;
        for (const auto& entry : platform::readLogStore())
            text += entry.category + ": " + entry.message + "\n";
        return text;
    }

    testing::Sandbox sandbox_;
    testing::FixtureControlPlane plane_;
    mutable std::mutex mutex_;
    // Starts at 201, so a fresh fixture accepts flows and answers beacons with 200.
    int flowsStatus_ = 201;
    std::vector<std::pair<std::string, int>> answered_;
};

TEST_F(FlowUploaderProgram, PostsFlowsAndBeaconsAndAKilledRunNeitherResendsNorLoses) {
    writeProfile(sandbox_.home());
    auto run = start();
    // The first beacon shows the program is reading from its start cursor.
    ASSERT_TRUE(waitFor([&] { return !plane_.requestsTo(kHealth).empty(); }, 20s)) << logText();
    std::this_thread::sleep_for(100ms);
    for (const char* process : {"curl", "node", "python3"})
        logFlow(process);
    // python3 is logged last, so once it is acknowledged the whole first group has been handled.
    ASSERT_TRUE(waitFor([&] { return acknowledged("python3") == 1; }, 20s)) << logText();

    const auto requests = plane_.requestsTo(kFlows);
    // A single request means all three lines went out in one batch.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("X-Tvx-Key"), kKey);
    const auto batch = json::parse(requests[0].body);
    ASSERT_TRUE(batch);
    EXPECT_EQ((*batch)["events"].size(), 3u);
    const auto& device = (*batch)["device"];
    EXPECT_EQ(device["os"], "macOS");
    EXPECT_FALSE(device["hardware_uuid"].get<std::string>().empty());
    EXPECT_FALSE(device["hostname"].get<std::string>().empty());
    const std::string occurredAt = (*batch)["events"][0]["occurred_at"];
    // The event time uses the local zone set in environment().
    EXPECT_TRUE(occurredAt.ends_with("-0700")) << occurredAt;
    // A beacon after the batch reports it.
    ASSERT_TRUE(waitFor([&] { return beacons().back()["health"].value("last_upload_status", 0) == 201; }, 20s));
    const auto cursor = json::parse(testing::readFile(sandbox_.home() + "/.tervix/network-monitor-cursor.json"));
    ASSERT_TRUE(cursor);
    // Unlike the event times, the stored cursor is kept in UTC.
    EXPECT_TRUE((*cursor)["last_timestamp"].get<std::string>().ends_with("+0000"));

    // Lines refused by the control plane, then the program killed: the next run sends them.
    answerFlows(500);
    logFlow("cursor-agent");
    // Waits until the refused cursor-agent event has actually been posted and answered 500.
    ASSERT_TRUE(waitFor([&] { return flowEvents().back().first["process_name"] == "cursor-agent"; }, 20s));
    // SIGKILL gives the program no chance to run cleanup before it ends.
    run->kill9();
    // Logged while no program runs, so only the restarted run can pick this line up.
    logFlow("ruby");
    answerFlows(201);
    run = start();
    ASSERT_TRUE(waitFor([&] { return acknowledged("ruby") == 1 && acknowledged("cursor-agent") == 1; }, 30s))
        << logText();
    run->kill9();
    // Exactly one acknowledgement each: the first three were not resent, and the refused and
    // offline lines were not lost.
    for (const char* process : {"curl", "node", "python3", "cursor-agent", "ruby"})
        EXPECT_EQ(acknowledged(process), 1u) << process;
}

TEST_F(FlowUploaderProgram, ARefusedKeyEndsTheRunWithTheSentinelAndTheNextRunReportsTheRestart) {
    writeProfile(sandbox_.home());
    // Refuses the key from the start, so every upload and beacon gets 401.
    answerFlows(401);
    auto run = start();
    // Once the idle move has stored a cursor, the next run reads the line again.
    const std::string cursorFile = sandbox_.home() + "/.tervix/network-monitor-cursor.json";
    // The cursor appears while nothing is logged; the curl line comes after it, so the next run
    // starts before that line.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(cursorFile); }, 20s)) << logText();
    logFlow("curl");
    // Exit status 1 is what the supervisor restarts on, as the file header says.
    EXPECT_EQ(run->exitStatus(60s), 1) << logText();
    const auto sentinel = json::parse(testing::readFile(stateFile("uploader-degraded.json")));
    ASSERT_TRUE(sentinel) << logText();
    EXPECT_EQ((*sentinel)["reason"], "auth_failure");
    // At least five refusals in a row are recorded before the run gives up.
    EXPECT_GE((*sentinel)["consecutive_auth_failures"].get<int>(), 5);
    const auto counter = json::parse(testing::readFile(stateFile("uploader-restarts.json")));
    ASSERT_TRUE(counter);
    EXPECT_EQ((*counter)["count"], 1);

    // Restarted, the program reports the restart; a good answer then ends the streak.
    answerFlows(201);
    // Counts earlier beacons so the wait sees only the new run's ones.
    const size_t before = plane_.requestsTo(kHealth).size();
    run = start();
    ASSERT_TRUE(waitFor([&] { return plane_.requestsTo(kHealth).size() > before; }, 20s));
    const auto health = beacons().back()["health"];
    EXPECT_EQ(health["uploader_restarts"], 1);
    // The beacon's restart time must match the time stored in the counter file.
    EXPECT_EQ(health["last_restart_at"], (*counter)["last_restart_at"]);
    // The curl line refused in the first run is read again and now accepted.
    ASSERT_TRUE(waitFor([&] { return acknowledged("curl") == 1; }, 20s)) << logText();
    run->kill9();

    // The key is nowhere in the logs or the shared files.
    std::string everything = testing::readFile(ActivityLog::path(ActivityLog::Component::FlowUploader));
    EXPECT_FALSE(everything.empty());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::logStoreDirectory()))
        everything += entry.is_regular_file() ? testing::readFile(entry.path()) : "";
    everything += testing::readFile(stateFile("uploader-degraded.json"));
    everything += testing::readFile(stateFile("uploader-restarts.json"));
    // The key is in the profile and in request headers, but must appear in none of these texts.
    EXPECT_EQ(everything.find(kKey), std::string::npos);
}

// The uploader under the agent user beside root's side of the shared state folder: it reads the
// filter's lines and root's enrolment file, cannot read root's System keychain, and leaves its
// sentinel and counter where a root reader trusts them.
TEST_F(FlowUploaderProgram, RunsAsTheAgentUserBesideRootsFiles) {
    // Root is needed to chown files and to run the program as another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: root's side runs here, the agent user through setpriv";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    // Homes live outside the sandbox home, so the agent user gets its own home.
    const testing::TempDir homes;
    ::chmod(std::string(platform::paths::parentOf(sandbox_.root())).c_str(), 0755);
    ::chmod(homes.path().c_str(), 0755);
    // World-writable with the sticky bit, as these folders are on a real system.
    for (const char* folder : {"/tmp", "/var/tmp"}) {
        std::filesystem::create_directories(sandbox_.hostPath(folder));
        ::chmod(sandbox_.hostPath(folder).c_str(), 01777);
    }
    // Names kAgent as the agent user in the setting the shared-file code reads.
    testing::writeFile(sandbox_.hostPath(std::string(platform::fs::kAgentUserSetting)), std::to_string(kAgent) + "\n");
    const std::string home = homes / "agent";
    writeProfile(home);
    // lchown changes links themselves and does not follow them. The profile folder and file must
    // belong to the agent user.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        ASSERT_EQ(::lchown(entry.path().c_str(), kAgent, kAgent), 0);
    // The recursive iterator does not list the home itself, so it is chowned separately.
    ASSERT_EQ(::chown(home.c_str(), kAgent, kAgent), 0);

    // Root's side: the enrolment identity and the device CA in the System keychain.
    const platform::Logger rootLog("dev.tervix.setup.proxymonitor", "enroll");
    // Written as root with mode 0644, so the agent user can read the enrolment file.
    ASSERT_TRUE(
        platform::fs::writeSharedFile(stateFile("device-identity.json"), R"({"device_token":"t"})", 0644, rootLog));
    // Puts a CA into the System keychain that the agent user cannot read.
    const auto system = platform::keychain::SecKeychainOpen(platform::keychain::kSystemKeychainPath);
    ASSERT_TRUE(system.keychain);
    ASSERT_EQ(platform::keychain::SecCertificateItemAdd({"Tervix Device CA", "pem", system.keychain}),
              platform::keychain::errSecSuccess);

    answerFlows(401);
    // setpriv sets the real and effective uid and gid to kAgent and drops supplementary groups
    // before it starts the program.
    ProgramRun run({"/usr/bin/setpriv", "--reuid=" + std::to_string(kAgent), "--regid=" + std::to_string(kAgent),
                    "--clear-groups", "--", tervix::testing::binDir() + "/TervixFlowUploader"},
                   environment(home));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(home + "/.tervix/network-monitor-cursor.json"); }, 20s))
        << logText();
    logFlow("curl");  // written by root, read back by the user's log tool
    EXPECT_EQ(run.exitStatus(60s), 1) << logText();

    // The first beacon shows enrolment taken from root's file, and no CA check, since the keychain
    // was not readable.
    const auto health = beacons().front()["health"];
    EXPECT_EQ(health["enrolled"], true);
    EXPECT_FALSE(health.contains("ca_bundle_ok"));
    ASSERT_FALSE(flowEvents().empty());
    EXPECT_EQ(flowEvents().front().first["process_name"], "curl");
    for (const char* name : {"uploader-degraded.json", "uploader-restarts.json"}) {
        struct stat st {};
        // lstat checks the file itself, not the target of a link.
        ASSERT_EQ(::lstat(stateFile(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, kAgent) << name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
        // Root's reader must accept files owned by the agent user with mode 0644 and must not
        // ignore them.
        const auto read = platform::fs::readSharedFile(stateFile(name), rootLog);
        EXPECT_TRUE(read.text) << name;
        EXPECT_FALSE(read.ignored) << name;
    }
}

}  // namespace
}  // namespace tervix
