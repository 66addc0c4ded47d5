// TervixCoworkWatcher as a whole program against the fixture control plane: a Cowork transcript
// grown line by line, a kill -9 in the middle, and a restart that picks up from the cursor.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <map>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Time/Iso8601.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace {
using namespace std::chrono_literals;
using Json = platform::json::Value;
using testing::FixtureReply;
using testing::waitFor;

constexpr const char* kSteps = "/api/v1/observe/runs/run-1/steps/";

// Wraps a JSON body as a fixture answer; a nonzero delayMs makes the control plane hold the reply
// that many milliseconds before sending it.
FixtureReply reply(const Json& body, int delayMs = 0) {
    FixtureReply out;
    out.body = body.dump();
    out.delayMs = delayMs;
    return out;
}

// One transcript record whose session_id S1 matches the cliSessionId written in SetUp and whose
// content is "line-n"; the trailing newline keeps each append a whole line, and these exact sizes
// are summed later to find byte offsets.
std::string line(int n) {
    return Json{{"type", "user"},
                {"uuid", "u" + std::to_string(n)},
                {"session_id", "S1"},
                {"message", {{"role", "user"}, {"content", "line-" + std::to_string(n)}}}}
               .dump() +
           "\n";
}

// True when any entry in the log store contains the text anywhere in its message.
bool logged(std::string_view text) {
    for (const auto& entry : platform::readLogStore())
        if (entry.message.find(text) != std::string::npos) return true;
    return false;
}

class CoworkWatcherProgram : public ::testing::Test {
protected:
    // Routes the daily-run, steps and heartbeat endpoints and writes the session metadata file for
    // S1, so the watcher has everything except its profile.
    void SetUp() override {
        plane_.route("/api/v1/observe/runs/daily/",
                     reply({{"run_id", "run-1"},
                            {"workflow_id", "wf-1"},
                            {"created", true},
                            {"date", platform::iso8601::date(std::chrono::system_clock::now())}}));
        // Slow enough that a kill can land between a step and the cursor write.
        plane_.route(kSteps, reply(Json::object(), 30));
        plane_.route("/api/v1/observe/agents/cw-team/heartbeat/", reply(Json::object()));
        testing::writeFile(sandbox_.home() + "/Library/Application Support/Claude/claude-code-sessions/a/local_1.json",
                           R"({"cliSessionId":"S1","title":"demo"})");
    }
    // A [claude-cowork] profile aimed at the fixture plane; the no-profile test never calls this.
    void writeProfile() {
        testing::writeFile(sandbox_.home() + "/.tervix/config", "[claude-cowork]\napi_url = " + plane_.baseUrl() +
                                                                    "\napi_key = k-secret\nagent_slug = cw-team\n");
    }
    std::vector<std::string> environment() const {
        auto env = sandbox_.childEnvironment();
        env.push_back("TERVIX_API_KEY=set");
        return env;
    }
    // Polls every 0.05 s so appended lines are noticed quickly; the ASSERT only ends this helper,
    // so callers go on even if the start failed.
    void start() {
        watcher_ = std::make_unique<testing::BackgroundProcess>(
            std::vector<std::string>{tervix::testing::binDir() + "/TervixCoworkWatcher", "--poll", "0.05"}, "",
            environment());
        ASSERT_TRUE(watcher_->started());
    }
    // The text of every step received, in order.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& request : plane_.requestsTo(kSteps))
            out.push_back(Json::parse(request.body)["steps"][0]["output"]["text"].get<std::string>());
        return out;
    }
    std::string cursorPath() const { return sandbox_.home() + "/.tervix/cowork-cursor.json"; }

    testing::Sandbox sandbox_;
    testing::FixtureControlPlane plane_;
    std::unique_ptr<testing::BackgroundProcess> watcher_;
    // Safe to build from sandbox_ because members initialise in declaration order and sandbox_
    // comes first.
    const std::string transcript_ = sandbox_.home() + "/.claude/projects/-Users-me-work/S1.jsonl";
};

TEST_F(CoworkWatcherProgram, ReportsLineByLineAndLosesNothingAcrossAKill) {
    writeProfile();
    // line-0 exists before the watcher starts and is expected never to be reported, so the
    // reported texts begin at line-1.
    testing::writeFile(transcript_, line(0));  // there before the start: tail-only
    start();
    // The cursor file appearing marks that the watcher has taken its starting position; appending
    // earlier could make line-1 count as already there.
    ASSERT_TRUE(waitFor([&] { return platform::fs::exists(cursorPath()); }, 10s));
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(platform::fs::appendWhole(transcript_, line(n)));
        // Waiting after each append shows each line is reported as it arrives, not batched.
        ASSERT_TRUE(waitFor([&] { return texts().size() == static_cast<size_t>(n); }, 10s)) << n;
    }
    EXPECT_EQ(texts(), (std::vector<std::string>{"line-1", "line-2", "line-3"}));

    // Killed while reporting a burst; what the cursor held at that moment decides what may repeat.
    ASSERT_TRUE(platform::fs::appendWhole(transcript_, line(4) + line(5) + line(6)));
    ASSERT_TRUE(waitFor([&] { return texts().size() >= 4; }, 10s));
    ::kill(watcher_->pid(), SIGKILL);
    watcher_.reset();
    // Read after the kill, so this is the last cursor the dead process wrote.
    const Json saved = Json::parse(testing::readFile(cursorPath()));
    const std::int64_t savedOffset = saved[transcript_]["offset"].get<std::int64_t>();

    // Appended while nothing runs; the restarted watcher must still report it.
    ASSERT_TRUE(platform::fs::appendWhole(transcript_, line(7)));
    start();
    ASSERT_TRUE(waitFor([&] { return !texts().empty() && texts().back() == "line-7"; }, 10s));

    // times counts every report and firstSeen keeps first appearances in order, so repeats are
    // allowed but nothing may be missing or out of order.
    std::map<std::string, int> times;
    std::vector<std::string> firstSeen;
    for (const auto& text : texts())
        if (times[text]++ == 0) firstSeen.push_back(text);
    EXPECT_EQ(firstSeen,
              (std::vector<std::string>{"line-1", "line-2", "line-3", "line-4", "line-5", "line-6", "line-7"}));
    std::int64_t end = static_cast<std::int64_t>(line(0).size());
    for (int n = 1; n <= 7; ++n) {
        end += static_cast<std::int64_t>(line(n).size());
        // Only lines the saved cursor had not yet passed may be reported again.
        if (end <= savedOffset) {
            EXPECT_EQ(times["line-" + std::to_string(n)], 1) << n;
        }
    }

    // The cursor is written once the transcript's new lines are done.
    std::string text;
    EXPECT_TRUE(waitFor(
        [&] {
            text = testing::readFile(cursorPath());
            // Retries until the saved offset equals the transcript's full size, that is, until
            // every line is consumed.
            return Json::parse(text)[transcript_]["offset"] == std::filesystem::file_size(transcript_);
        },
        10s));
    // The file must be exactly the pretty-printed form of its own content.
    EXPECT_EQ(text, platform::json::dumpPretty(Json::parse(text)));
    struct stat info {};
    ASSERT_EQ(::stat(cursorPath().c_str(), &info), 0);
    // Only the owner may read or write the cursor.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(CoworkWatcherProgram, WithoutAProfileItExitsWithStatusOneAtOnce) {
    testing::ChildOptions options;
    options.env = environment();
    options.timeout = 10s;
    const auto result = testing::runChild({tervix::testing::binDir() + "/TervixCoworkWatcher"}, options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(logged("No profile in ~/.tervix/config (need [claude-cowork] or [claude-code]) — exiting"));
    EXPECT_TRUE(logged("CoworkWatcher main loop returned — exiting for launchd respawn"));
    // Exiting for lack of a profile must come before any contact with the control plane.
    EXPECT_TRUE(plane_.requests().empty());
}

}  // namespace
}  // namespace tervix
