// TervixFlowUploader as a whole program against the fixture control plane, in a zone west of
// UTC, its waits sped up by the test setting. The test plays the supervisor: it restarts the
// program after each exit, as launchd does after exit status 1.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "FlowUploader/LogParser.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Shared/ActivityLog.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/StagedBuild.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

// C linkage, as <unistd.h> declares it wherever the two meet in one unit.
extern "C" char** environ;

namespace tervix {
namespace flow_uploader_program_test {
namespace {
using namespace std::chrono_literals;
namespace json = platform::json;
using testing::waitFor;

constexpr const char* kFlows = "/api/tervix/v1/endpoint/flows/";
constexpr const char* kHealth = "/api/tervix/v1/endpoint/health/";
constexpr const char* kStateFolder = "/private/tmp/dev.tervix.setup";
constexpr const char* kKey = "k-e2e-9f3a71c2";
constexpr uid_t kAgent = 47130;

using testing::ProgramRun;

class FlowUploaderProgram : public ::testing::Test {
protected:
    FlowUploaderProgram() {
        plane_.route(kFlows, [this](const testing::RecordedRequest& request) {
            // Each batch is read once, here: the waits ask for the tallies every 20 ms, and
            // thousands of events parsed on each ask would take the processor from the program.
            const auto batch = json::parse(request.body).value_or(json::Value::object());
            std::lock_guard lock(mutex_);
            testing::FixtureReply reply;
            reply.status = flowsStatus_;
            if (!scripted_.empty()) {
                reply.status = scripted_.front();
                scripted_.pop_front();
            }
            statuses_.push_back(reply.status);
            for (const auto& event : batch.value("events", json::Value::array())) {
                if (reply.status / 100 == 2)
                    ++acknowledged_[event["process_name"].get<std::string>() + "@" +
                                    event["occurred_at"].get<std::string>()];
                events_.emplace_back(event, reply.status);
            }
            return reply;
        });
        plane_.route(kHealth, [this](const testing::RecordedRequest&) {
            std::lock_guard lock(mutex_);
            testing::FixtureReply reply;
            reply.status = flowsStatus_ == 201 ? 200 : flowsStatus_;
            return reply;
        });
    }

    // The program's intervals run `scale` times faster, its stall watchdog's 300 s among them.
    [[nodiscard]] std::vector<std::string> environment(const std::string& home, int scale = 20) const {
        return {"HOME=" + home, "TERVIX_SANDBOX_ROOT=" + sandbox_.root(), "PATH=/usr/bin:/bin", "TZ=XYZ+7",
                "TERVIX_FLOW_UPLOADER_TIME_SCALE=" + std::to_string(scale)};
    }
    std::unique_ptr<ProgramRun> start(int scale = 20) {
        auto run =
            std::make_unique<ProgramRun>(std::vector<std::string>{tervix::testing::binDir() + "/TervixFlowUploader"},
                                         environment(sandbox_.home(), scale));
        EXPECT_TRUE(run->started());
        return run;
    }
    void writeProfile(const std::string& home) const {
        testing::writeFile(home + "/.tervix/config",
                           "[connect]\napi_url = " + plane_.baseUrl() + "/\napi_key = " + kKey + "\n");
    }
    // What the content filter logs for one flow.
    static void logFlow(const std::string& process) {
        platform::Logger("dev.tervix.setup.flowmonitor", "filter")
            .notice(
                "ai-flow process=%{public}s sni=%{public}s port=%{public}s proto=%{public}s service=%{public}s "
                "flowid=%{public}s",
                process, "api.openai.com", "443", "tcp", "OpenAI", "6F1C2B3A-0000-4000-8000-000000000001");
    }
    // Flows get `status`; the beacon gets it too, or 200 for 201.
    void answerFlows(int status) {
        std::lock_guard lock(mutex_);
        flowsStatus_ = status;
    }
    // The next flows requests get these answers first.
    void answerNextFlows(std::vector<int> statuses) {
        std::lock_guard lock(mutex_);
        scripted_.assign(statuses.begin(), statuses.end());
    }
    [[nodiscard]] size_t flowRequestsAnswered(int status) const {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count(statuses_.begin(), statuses_.end(), status));
    }
    // Flow lines stamped at the given moments, as the content filter (a root service) would
    // have logged them then, in root's store file.
    void logFlowsAt(const std::vector<std::pair<platform::TimePoint, std::string>>& flows) const {
        std::string lines;
        for (const auto& [when, process] : flows) {
            lines += platform::formatStoreLine({when, 4242, platform::LogLevel::Default, "dev.tervix.setup.flowmonitor",
                                                "filter",
                                                "ai-flow process=" + process +
                                                    " sni=api.openai.com port=443 proto=tcp service=OpenAI "
                                                    "flowid=6F1C2B3A-0000-4000-8000-000000000001"});
        }
        ASSERT_TRUE(platform::prepareLogStoreFolder(0));
        ASSERT_TRUE(platform::fs::appendWhole(platform::logStoreFile(0), lines, 0644));
    }
    // How often the control plane acknowledged each line (by process and time stamp).
    [[nodiscard]] std::map<std::string, size_t> acknowledgedLines() const {
        std::lock_guard lock(mutex_);
        return acknowledged_;
    }
    [[nodiscard]] size_t acknowledgedLineCount() const {
        std::lock_guard lock(mutex_);
        return acknowledged_.size();
    }
    [[nodiscard]] std::string cursorText() const {
        return testing::readFile(sandbox_.home() + "/.tervix/network-monitor-cursor.json");
    }
    // The events of every flows request with the status it was answered with.
    [[nodiscard]] std::vector<std::pair<json::Value, int>> flowEvents() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    [[nodiscard]] size_t acknowledged(const std::string& process) const {
        std::lock_guard lock(mutex_);
        size_t count = 0;
        for (const auto& [line, times] : acknowledged_)
            count += line.starts_with(process + "@") ? times : 0;
        return count;
    }
    [[nodiscard]] std::vector<json::Value> beacons() const {
        std::vector<json::Value> out;
        for (const auto& request : plane_.requestsTo(kHealth))
            out.push_back(json::parse(request.body).value_or(json::Value::object()));
        return out;
    }
    [[nodiscard]] std::string stateFile(const std::string& name) const {
        return sandbox_.hostPath(std::string(kStateFolder) + "/" + name);
    }
    static std::string logText() {
        std::string text;
        for (const auto& entry : platform::readLogStore())
            text += entry.category + ": " + entry.message + "\n";
        return text;
    }

    testing::Sandbox sandbox_;
    testing::FixtureControlPlane plane_;
    mutable std::mutex mutex_;
    int flowsStatus_ = 201;
    std::deque<int> scripted_;
    std::vector<int> statuses_;
    std::vector<std::pair<json::Value, int>> events_;
    std::map<std::string, size_t> acknowledged_;
};

TEST_F(FlowUploaderProgram, PostsFlowsAndBeaconsAndAKilledRunNeitherResendsNorLoses) {
    writeProfile(sandbox_.home());
    auto run = start();
    // The first beacon shows the program is reading from its start cursor.
    ASSERT_TRUE(waitFor([&] { return !plane_.requestsTo(kHealth).empty(); }, 20s)) << logText();
    std::this_thread::sleep_for(100ms);
    for (const char* process : {"curl", "node", "python3"})
        logFlow(process);
    ASSERT_TRUE(waitFor([&] { return acknowledged("python3") == 1; }, 20s)) << logText();

    const auto requests = plane_.requestsTo(kFlows);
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
    EXPECT_TRUE(occurredAt.ends_with("-0700")) << occurredAt;
    // A beacon after the batch reports it.
    ASSERT_TRUE(waitFor([&] { return beacons().back()["health"].value("last_upload_status", 0) == 201; }, 20s));
    const auto cursor = json::parse(testing::readFile(sandbox_.home() + "/.tervix/network-monitor-cursor.json"));
    ASSERT_TRUE(cursor);
    EXPECT_TRUE((*cursor)["last_timestamp"].get<std::string>().ends_with("+0000"));

    // Lines refused by the control plane, then the program killed: the next run sends them.
    answerFlows(500);
    logFlow("cursor-agent");
    ASSERT_TRUE(waitFor([&] { return flowEvents().back().first["process_name"] == "cursor-agent"; }, 20s));
    run->kill9();
    logFlow("ruby");
    answerFlows(201);
    run = start();
    ASSERT_TRUE(waitFor([&] { return acknowledged("ruby") == 1 && acknowledged("cursor-agent") == 1; }, 30s))
        << logText();
    run->kill9();
    for (const char* process : {"curl", "node", "python3", "cursor-agent", "ruby"})
        EXPECT_EQ(acknowledged(process), 1u) << process;
}

TEST_F(FlowUploaderProgram, ARefusedKeyEndsTheRunWithTheSentinelAndTheNextRunReportsTheRestart) {
    writeProfile(sandbox_.home());
    answerFlows(401);
    auto run = start();
    // Once the idle move has stored a cursor, the next run reads the line again.
    const std::string cursorFile = sandbox_.home() + "/.tervix/network-monitor-cursor.json";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(cursorFile); }, 20s)) << logText();
    logFlow("curl");
    EXPECT_EQ(run->exitStatus(60s), 1) << logText();
    const auto sentinel = json::parse(testing::readFile(stateFile("uploader-degraded.json")));
    ASSERT_TRUE(sentinel) << logText();
    EXPECT_EQ((*sentinel)["reason"], "auth_failure");
    EXPECT_GE((*sentinel)["consecutive_auth_failures"].get<int>(), 5);
    const auto counter = json::parse(testing::readFile(stateFile("uploader-restarts.json")));
    ASSERT_TRUE(counter);
    EXPECT_EQ((*counter)["count"], 1);

    // Restarted, the program reports the restart; a good answer then ends the streak.
    answerFlows(201);
    const size_t before = plane_.requestsTo(kHealth).size();
    run = start();
    ASSERT_TRUE(waitFor([&] { return plane_.requestsTo(kHealth).size() > before; }, 20s));
    const auto health = beacons().back()["health"];
    EXPECT_EQ(health["uploader_restarts"], 1);
    EXPECT_EQ(health["last_restart_at"], (*counter)["last_restart_at"]);
    ASSERT_TRUE(waitFor([&] { return acknowledged("curl") == 1; }, 20s)) << logText();
    run->kill9();

    // The key is nowhere in the logs or the shared files.
    std::string everything = testing::readFile(ActivityLog::path(ActivityLog::Component::FlowUploader));
    EXPECT_FALSE(everything.empty());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::logStoreDirectory()))
        everything += entry.is_regular_file() ? testing::readFile(entry.path()) : "";
    everything += testing::readFile(stateFile("uploader-degraded.json"));
    everything += testing::readFile(stateFile("uploader-restarts.json"));
    EXPECT_EQ(everything.find(kKey), std::string::npos);
}

// A batch of 100 that ends inside a second, then kill -9: the restarted program sends the rest
// of that second, and nothing twice.
TEST_F(FlowUploaderProgram, AKillAfterABatchEndingMidSecondLosesNothingOfThatSecond) {
    writeProfile(sandbox_.home());
    answerFlows(500);
    auto run = start();
    ASSERT_TRUE(waitFor([&] { return !plane_.requestsTo(kHealth).empty(); }, 20s)) << logText();
    const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::vector<std::pair<platform::TimePoint, std::string>> flows;
    for (int i = 0; i < 250; ++i)
        flows.emplace_back(second + std::chrono::microseconds(i + 1), "p" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(logFlowsAt(flows));
    // Read and refused once, then delivered from a read in a later second: the first 100
    // only, the next offers refused again.
    ASSERT_TRUE(waitFor([&] { return flowRequestsAnswered(500) > 0; }, 20s)) << logText();
    ASSERT_TRUE(waitFor([&] { return std::chrono::system_clock::now() >= second + 1s; }, 5s));
    answerNextFlows({500, 201});
    ASSERT_TRUE(waitFor([&] { return flowRequestsAnswered(201) == 1; }, 20s)) << logText();
    const size_t refused = flowRequestsAnswered(500);
    ASSERT_TRUE(waitFor([&] { return flowRequestsAnswered(500) > refused; }, 20s)) << logText();
    run->kill9();
    ASSERT_EQ(acknowledgedLines().size(), 100u);

    answerFlows(201);
    run = start();
    ASSERT_TRUE(waitFor([&] { return acknowledgedLineCount() == 250; }, 30s))
        << acknowledgedLines().size() << " of 250 acknowledged; cursor " << cursorText() << "\n"
        << logText();
    run->kill9();
    for (const auto& [line, count] : acknowledgedLines())
        EXPECT_EQ(count, 1u) << line;
}

// Lines stamped an hour ahead (what a backward clock step leaves behind) overflow the queue:
// the shed ones are never sent, none is sent twice, also across a kill -9, and a line of the
// present written meanwhile still goes out.
TEST_F(FlowUploaderProgram, ShedLinesFromAheadOfTheClockAreNeverSentAndNoneTwice) {
    constexpr int kLines = 20000;
    // A pass over 20,000 lines, instrumented on a loaded machine, can take a while: at this pace
    // the watchdog counts only a minute's stall as one.
    constexpr int kScale = 5;
    writeProfile(sandbox_.home());
    auto run = start(kScale);
    ASSERT_TRUE(waitFor([&] { return !plane_.requestsTo(kHealth).empty(); }, 60s)) << logText();
    const auto ahead = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1h;
    std::vector<std::pair<platform::TimePoint, std::string>> flows;
    for (int i = 0; i < kLines; ++i)
        flows.emplace_back(ahead + std::chrono::microseconds(100 * i), "f" + std::to_string(i));
    // All of them in one read: the program is stopped while they are appended.
    ASSERT_TRUE(run->stop());
    ASSERT_NO_FATAL_FAILURE(logFlowsAt(flows));
    run->resume();
    ASSERT_TRUE(waitFor([&] { return acknowledgedLineCount() >= 300; }, 180s)) << logText();
    // A kill after a refused offer: the last delivered batch is in the cursor by then.
    answerFlows(500);
    const size_t refused = flowRequestsAnswered(500);
    ASSERT_TRUE(waitFor([&] { return flowRequestsAnswered(500) > refused; }, 60s)) << logText();
    run->kill9();
    logFlow("present");

    answerFlows(201);
    const size_t before = acknowledgedLineCount();
    run = start(kScale);
    ASSERT_TRUE(waitFor([&] { return acknowledged("present") == 1 && acknowledgedLineCount() >= before + 300; }, 180s))
        << logText();
    run->kill9();

    const std::string logged = logText();
    EXPECT_NE(logged.find("queue overflow — shed 10000 oldest events past ceiling 10000"), std::string::npos);
    size_t posts = 0;
    for (const auto& [event, status] : flowEvents())
        posts += status / 100 == 2 ? 1 : 0;
    const auto lines = acknowledgedLines();
    EXPECT_EQ(posts, lines.size()) << "records acknowledged more than once";
    for (const auto& [line, count] : lines) {
        EXPECT_EQ(count, 1u) << line;
        // The oldest 10000 were shed.
        if (line.starts_with("f")) {
            EXPECT_GE(std::stoi(line.substr(1)), kLines - 10000) << line;
        }
    }
}

// What a clock set an hour fast leaves once it is stepped back: a saved cursor an hour ahead.
// The lines logged since the step, before the program started, are each sent once.
TEST_F(FlowUploaderProgram, ACursorAnHourAheadOfTheClockStillSendsTheLinesOfThePresent) {
    writeProfile(sandbox_.home());
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    testing::writeFile(sandbox_.home() + "/.tervix/network-monitor-cursor.json",
                       json::Value{{"last_timestamp", flowuploader::LogParser::formatCursor(now + 1h)}}.dump());
    std::vector<std::pair<platform::TimePoint, std::string>> flows;
    for (int i = 0; i < 100; ++i)
        flows.emplace_back(now + std::chrono::milliseconds(i), "p" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(logFlowsAt(flows));
    auto run = start();
    ASSERT_TRUE(waitFor([&] { return acknowledgedLineCount() == 100; }, 60s))
        << acknowledgedLines().size() << " of 100 acknowledged; cursor " << cursorText() << "\n"
        << logText();
    run->kill9();
    for (const auto& [line, count] : acknowledgedLines())
        EXPECT_EQ(count, 1u) << line;
}

// A stored cursor the log tool refuses (a blank before the zone, a year past those its time points
// hold, alone or with its offset) is dropped once at start: the program reads from the present
// and delivers, instead of failing every read.
class RefusedCursor : public FlowUploaderProgram, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedCursor, IsDroppedOnceAndDeliveryGoesOn) {
    writeProfile(sandbox_.home());
    testing::writeFile(sandbox_.home() + "/.tervix/network-monitor-cursor.json",
                       json::Value{{"last_timestamp", GetParam()}}.dump());
    auto run = start();
    ASSERT_TRUE(waitFor([&] { return !plane_.requestsTo(kHealth).empty(); }, 20s)) << logText();
    logFlow("curl");
    ASSERT_TRUE(waitFor([&] { return acknowledged("curl") == 1; }, 20s)) << logText();
    run->kill9();
    const std::string logged = logText();
    const std::string discarded =
        std::string("loadCursor: discarding malformed cursor '") + GetParam() + "' — re-seeding";
    const auto first = logged.find(discarded);
    EXPECT_NE(first, std::string::npos) << logged;
    EXPECT_EQ(logged.find(discarded, first + 1), std::string::npos) << logged;
    EXPECT_EQ(logged.find("log show exited"), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(FlowUploaderProgram, RefusedCursor,
                         ::testing::Values("2026-01-01 10:00:00 +0000", "2300-01-01 00:00:00+0000",
                                           "0000-01-01 00:30:00+0100"));

// The uploader under the agent user beside root's side of the shared state folder: it reads the
// filter's lines and root's enrolment file, cannot read root's System keychain, and leaves its
// sentinel and counter where a root reader trusts them.
TEST_F(FlowUploaderProgram, RunsAsTheAgentUserBesideRootsFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: root's side runs here, the agent user through setpriv";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    const testing::TempDir homes;
    ::chmod(std::string(platform::paths::parentOf(sandbox_.root())).c_str(), 0755);
    ::chmod(homes.path().c_str(), 0755);
    for (const char* folder : {"/tmp", "/var/tmp"}) {
        std::filesystem::create_directories(sandbox_.hostPath(folder));
        ::chmod(sandbox_.hostPath(folder).c_str(), 01777);
    }
    testing::writeFile(sandbox_.hostPath(std::string(platform::fs::kAgentUserSetting)), std::to_string(kAgent) + "\n");
    const std::string home = homes / "agent";
    writeProfile(home);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        ASSERT_EQ(::lchown(entry.path().c_str(), kAgent, kAgent), 0);
    ASSERT_EQ(::chown(home.c_str(), kAgent, kAgent), 0);

    // Root's side: the enrolment identity and the device CA in the System keychain.
    const platform::Logger rootLog("dev.tervix.setup.proxymonitor", "enroll");
    ASSERT_TRUE(
        platform::fs::writeSharedFile(stateFile("device-identity.json"), R"({"device_token":"t"})", 0644, rootLog));
    const auto system = platform::keychain::SecKeychainOpen(platform::keychain::kSystemKeychainPath);
    ASSERT_TRUE(system.keychain);
    ASSERT_EQ(platform::keychain::SecCertificateItemAdd({"Tervix Device CA", "pem", system.keychain}),
              platform::keychain::errSecSuccess);

    answerFlows(401);
    // Run from where the agent user can reach it, with the log tool it reads through beside it.
    const testing::StagedBuild staged({"bin/TervixFlowUploader", "bin/platform"});
    ASSERT_TRUE(staged.staged());
    ProgramRun run({"/usr/bin/setpriv", "--reuid=" + std::to_string(kAgent), "--regid=" + std::to_string(kAgent),
                    "--clear-groups", "--", staged.path("bin/TervixFlowUploader")},
                   environment(home));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(home + "/.tervix/network-monitor-cursor.json"); }, 20s))
        << logText();
    logFlow("curl");  // written by root, read back by the user's log tool
    EXPECT_EQ(run.exitStatus(60s), 1) << logText();

    const auto health = beacons().front()["health"];
    EXPECT_EQ(health["enrolled"], true);
    EXPECT_FALSE(health.contains("ca_bundle_ok"));
    ASSERT_FALSE(flowEvents().empty());
    EXPECT_EQ(flowEvents().front().first["process_name"], "curl");
    for (const char* name : {"uploader-degraded.json", "uploader-restarts.json"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(stateFile(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, kAgent) << name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
        const auto read = platform::fs::readSharedFile(stateFile(name), rootLog);
        EXPECT_TRUE(read.text) << name;
        EXPECT_FALSE(read.ignored) << name;
    }
}

}  // namespace
}  // namespace flow_uploader_program_test
}  // namespace tervix
