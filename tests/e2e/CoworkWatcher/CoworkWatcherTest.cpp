// TervixCoworkWatcher as a whole program against the fixture control plane: a Cowork transcript
// grown line by line, a kill -9 or a SIGTERM in the middle, a restart that picks up from the
// cursor, and transcripts written again in place or replaced by a copy.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "CoworkWatcher/CursorStore.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Time/Iso8601.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ClaudeCodeRecords.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace cowork_watcher_test {
namespace {
using namespace std::chrono_literals;
using Json = platform::json::Value;
using testing::FixtureReply;
using testing::waitFor;
using testing::waitWhileProgressing;

constexpr const char* kSteps = "/api/v1/observe/runs/run-1/steps/";
constexpr const char* kCalls = "/api/v1/observe/runs/run-1/llm-calls/";

FixtureReply reply(const Json& body, int delayMs = 0) {
    FixtureReply out;
    out.body = body.dump();
    out.delayMs = delayMs;
    return out;
}

std::string line(int n) {
    return Json{{"type", "user"},
                {"uuid", "u" + std::to_string(n)},
                {"session_id", "S1"},
                {"message", {{"role", "user"}, {"content", "line-" + std::to_string(n)}}}}
               .dump() +
           "\n";
}

// A Cowork session as Claude Code writes it: per turn the prompt, then one line per content
// block of the answer (thinking, text, tool use), each repeating the message's id and whole
// usage, then the tool's result. Every line has its own time stamp, which its steps carry, so a
// step received names the line it came from.
struct ClaudeCodeSession {
    struct Expected {
        std::string step;  // time stamp and kind
        std::int64_t end;  // offset just past its line
    };
    std::string text;
    std::vector<Expected> steps;
    std::map<std::int64_t, std::int64_t> callEnds;  // a message's input tokens to its first line's end

    // The lines of turns `from` up to `to` (each turn is five lines).
    [[nodiscard]] std::string turns(int from, int to) const {
        std::size_t begin = 0;
        for (int line = 0; line < 5 * from; ++line)
            begin = text.find('\n', begin) + 1;
        std::size_t end = begin;
        for (int line = 5 * from; line < 5 * to; ++line)
            end = text.find('\n', end) + 1;
        return text.substr(begin, end - begin);
    }

    ClaudeCodeSession(const std::string& sessionId, int turns) {
        int n = 0;
        const auto add = [&](Json record, std::initializer_list<const char*> kinds) {
            const std::string stamp = platform::iso8601::withMilliseconds(
                platform::TimePoint{std::chrono::milliseconds(1797300000000LL + 1000LL * n)});
            testing::claudecode::stamp(record, "line-" + std::to_string(n++), sessionId, stamp);
            text += record.dump() + "\n";
            for (const char* kind : kinds)
                steps.push_back({stamp + " " + kind, static_cast<std::int64_t>(text.size())});
        };
        for (int turn = 0; turn < turns; ++turn) {
            namespace cc = testing::claudecode;
            const std::string t = std::to_string(turn);
            add(cc::prompt("prompt-" + t), {"user_message"});
            const Json usage = {{"input_tokens", 1000 + turn}, {"output_tokens", 40}};
            add(cc::answer(t, {{"type", "thinking"}, {"thinking", "plan " + t}, {"signature", "EqQB"}}, usage),
                {"assistant"});
            callEnds[1000 + turn] = static_cast<std::int64_t>(text.size());
            add(cc::answer(t, {{"type", "text"}, {"text", "answer-" + t}}, usage), {"assistant"});
            add(cc::answer(t, cc::toolUse(t, "ls"), usage), {"assistant", "tool_use"});
            add(cc::toolResult(t, "ok"), {"tool_result"});
        }
    }
};

bool logged(std::string_view text) {
    for (const auto& entry : platform::readLogStore())
        if (entry.message.find(text) != std::string::npos) return true;
    return false;
}

class CoworkWatcherProgram : public ::testing::Test {
protected:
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
    void writeProfile() {
        testing::writeFile(sandbox_.home() + "/.tervix/config", "[claude-cowork]\napi_url = " + plane_.baseUrl() +
                                                                    "\napi_key = k-secret\nagent_slug = cw-team\n");
    }
    std::vector<std::string> environment() const {
        auto env = sandbox_.childEnvironment();
        env.push_back("TERVIX_API_KEY=set");
        return env;
    }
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
    // -1 until the cursor holds the transcript.
    std::int64_t savedOffset(const std::string& transcript) const {
        const Json saved = coworkwatcher::CursorStore::read(cursorPath());
        return saved.contains(transcript) ? saved[transcript]["offset"].get<std::int64_t>() : -1;
    }
    // How often each step (time stamp and kind) and each model call (by its input tokens) arrived.
    std::map<std::string, int> stepsReceived() const {
        std::map<std::string, int> out;
        for (const auto& request : plane_.requestsTo(kSteps)) {
            const Json output = Json::parse(request.body)["steps"][0]["output"];
            ++out[output["timestamp"].get<std::string>() + " " + output["kind"].get<std::string>()];
        }
        return out;
    }
    std::map<std::int64_t, int> callsReceived() const {
        std::map<std::int64_t, int> out;
        for (const auto& request : plane_.requestsTo(kCalls))
            ++out[Json::parse(request.body)["calls"][0]["tokens_in"].get<std::int64_t>()];
        return out;
    }

    // Starts the watcher and waits until it polls: a session there before it started has been
    // entered in the cursor, so a transcript that appears from now on is read from its start.
    void startPolling() {
        testing::writeFile(sandbox_.home() + "/Library/Application Support/Claude/claude-code-sessions/a/local_0.json",
                           R"({"cliSessionId":"S0"})");
        testing::writeFile(sandbox_.home() + "/.claude/projects/-Users-me-work/S0.jsonl", line(0));
        start();
        ASSERT_TRUE(waitFor([&] { return platform::fs::exists(cursorPath()); }, 10s));
    }

    // A 300-turn session whose transcript appears while the watcher runs, stopped by `stop`
    // once 425 of its steps were posted, then started again and left to finish. Every step and
    // model call must arrive, and only those of at most `linesMayRepeat` lines more than once.
    void stopMidPassAndRestart(const std::function<void()>& stop, std::size_t linesMayRepeat) {
        plane_.route(kSteps, reply(Json::object(), 3));
        plane_.route(kCalls, reply(Json::object()));
        writeProfile();
        ASSERT_NO_FATAL_FAILURE(startPolling());

        const ClaudeCodeSession session("S1", 300);
        const std::string staged = sandbox_.home() + "/S1.jsonl";
        testing::writeFile(staged, session.text);
        std::filesystem::rename(staged, transcript_);
        ASSERT_TRUE(waitFor([&] { return plane_.requestsTo(kSteps).size() >= 425; }, 60s));
        stop();
        const std::int64_t stoppedAt = savedOffset(transcript_);
        EXPECT_LT(stoppedAt, static_cast<std::int64_t>(session.text.size())) << "stopped mid-pass";

        start();
        ASSERT_TRUE(
            waitFor([&] { return savedOffset(transcript_) == static_cast<std::int64_t>(session.text.size()); }, 120s));
        // What never arrived, and the lines (by their end) whose steps or calls arrived twice.
        std::vector<std::string> missing;
        std::map<std::int64_t, std::string> repeated;
        const auto check = [&](const std::string& what, int times, std::int64_t end) {
            if (times == 0) missing.push_back(what);
            if (times > 1) repeated.emplace(end, what);
        };
        auto steps = stepsReceived();
        for (const auto& expected : session.steps) {
            check(expected.step, steps[expected.step], expected.end);
            steps.erase(expected.step);
        }
        EXPECT_TRUE(steps.empty()) << "unexpected step " << steps.begin()->first;
        auto calls = callsReceived();
        for (const auto& [tokensIn, end] : session.callEnds)
            check("model call of " + std::to_string(tokensIn) + " input tokens", calls[tokensIn], end);
        EXPECT_TRUE(missing.empty()) << missing.size() << " of " << session.steps.size() + session.callEnds.size()
                                     << " never arrived, the first " << missing.front();
        EXPECT_LE(repeated.size(), linesMayRepeat)
            << repeated.size() << " lines arrived twice, the first " << repeated.begin()->second;
    }

    testing::Sandbox sandbox_;
    testing::FixtureControlPlane plane_;
    std::unique_ptr<testing::BackgroundProcess> watcher_;
    const std::string transcript_ = sandbox_.home() + "/.claude/projects/-Users-me-work/S1.jsonl";
};

TEST_F(CoworkWatcherProgram, ReportsLineByLineAndLosesNothingAcrossAKill) {
    writeProfile();
    testing::writeFile(transcript_, line(0));  // there before the start: tail-only
    start();
    ASSERT_TRUE(waitFor([&] { return platform::fs::exists(cursorPath()); }, 10s));
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(platform::fs::appendWhole(transcript_, line(n)));
        ASSERT_TRUE(waitFor([&] { return texts().size() == static_cast<size_t>(n); }, 10s)) << n;
    }
    EXPECT_EQ(texts(), (std::vector<std::string>{"line-1", "line-2", "line-3"}));

    // Killed while reporting a burst; what the cursor held at that moment decides what may repeat.
    ASSERT_TRUE(platform::fs::appendWhole(transcript_, line(4) + line(5) + line(6)));
    ASSERT_TRUE(waitFor([&] { return texts().size() >= 4; }, 10s));
    ::kill(watcher_->pid(), SIGKILL);
    watcher_.reset();
    const std::int64_t killedAt = savedOffset(transcript_);

    ASSERT_TRUE(platform::fs::appendWhole(transcript_, line(7)));
    start();
    ASSERT_TRUE(waitFor([&] { return !texts().empty() && texts().back() == "line-7"; }, 10s));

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
        if (end <= killedAt) {
            EXPECT_EQ(times["line-" + std::to_string(n)], 1) << n;
        }
    }

    // The cursor is written once the transcript's new lines are done: a compact snapshot and
    // the journal of what changed since, both the user's alone.
    EXPECT_TRUE(waitFor(
        [&] { return savedOffset(transcript_) == static_cast<std::int64_t>(std::filesystem::file_size(transcript_)); },
        10s));
    const std::string text = testing::readFile(cursorPath());
    EXPECT_EQ(text, platform::json::dumpCompactPlain(Json::parse(text)));
    for (const std::string& file : {cursorPath(), coworkwatcher::CursorStore::journalPathOf(cursorPath())}) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
}

// The keys of each line are saved before the next line is sent: a kill repeats at most the
// line whose steps were being posted.
TEST_F(CoworkWatcherProgram, AKillMidPassRepeatsAtMostTheLineInFlight) {
    stopMidPassAndRestart(
        [&] {
            ::kill(watcher_->pid(), SIGKILL);
            watcher_.reset();
        },
        1);
}

TEST_F(CoworkWatcherProgram, SigtermFinishesTheLineSavesTheCursorAndExits) {
    stopMidPassAndRestart(
        [&] {
            ::kill(watcher_->pid(), SIGTERM);
            const auto status = watcher_->waitForExit(30s);
            ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
            watcher_.reset();
        },
        0);
    EXPECT_TRUE(logged("SIGTERM — cursor saved, exiting"));
}

// A transcript written again in place (the same inode), its first ten turns left out and sixty
// turns added, between two polls: the offset now lies inside lines the watcher never read.
// Every step goes exactly once: the new ones are all read, the old ones known by their keys.
TEST_F(CoworkWatcherProgram, ATranscriptWrittenAgainInPlaceLosesNoLineAndSendsNoneTwice) {
    plane_.route(kSteps, reply(Json::object()));
    plane_.route(kCalls, reply(Json::object()));
    writeProfile();
    ASSERT_NO_FATAL_FAILURE(startPolling());
    const ClaudeCodeSession session("S1", 100);
    const std::string first = session.turns(0, 40);
    const std::string staged = sandbox_.home() + "/S1.jsonl";
    testing::writeFile(staged, first);
    std::filesystem::rename(staged, transcript_);
    ASSERT_TRUE(waitFor([&] { return savedOffset(transcript_) == static_cast<std::int64_t>(first.size()); }, 60s));

    const std::string rewritten = session.turns(10, 100);
    {
        std::ofstream out(transcript_, std::ios::binary | std::ios::trunc);
        out << rewritten;
    }
    ASSERT_TRUE(waitFor([&] { return savedOffset(transcript_) == static_cast<std::int64_t>(rewritten.size()); }, 60s));
    auto steps = stepsReceived();
    std::vector<std::string> wrong;
    for (const auto& expected : session.steps) {
        if (steps[expected.step] != 1)
            wrong.push_back(expected.step + " arrived " + std::to_string(steps[expected.step]));
        steps.erase(expected.step);
    }
    EXPECT_TRUE(steps.empty()) << "unexpected step " << steps.begin()->first;
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << session.steps.size() << " steps not sent once, the first "
                               << wrong.front();
    for (const auto& [tokensIn, times] : callsReceived())
        EXPECT_EQ(times, 1) << "model call of " << tokensIn << " input tokens";
    EXPECT_EQ(callsReceived().size(), session.callEnds.size());
}

// A 12,000-line transcript, there at start and read from its end, written to a new file with
// ten turns more and renamed over the old one, as sync tools and editors do: only the new turns
// are sent, each once, though no key of the start was ever kept.
TEST_F(CoworkWatcherProgram, ATranscriptReplacedByACopyOfItselfSendsOnlyWhatIsNew) {
    plane_.route(kSteps, reply(Json::object()));
    plane_.route(kCalls, reply(Json::object()));
    writeProfile();
    const ClaudeCodeSession session("S1", 2410);
    const std::string before = session.turns(0, 2400);
    testing::writeFile(transcript_, before);
    start();
    ASSERT_TRUE(waitFor([&] { return savedOffset(transcript_) == static_cast<std::int64_t>(before.size()); }, 20s));
    const std::string appended = session.turns(2400, 2405);
    ASSERT_TRUE(platform::fs::appendWhole(transcript_, appended));
    ASSERT_TRUE(waitFor(
        [&] { return savedOffset(transcript_) == static_cast<std::int64_t>(before.size() + appended.size()); }, 20s));

    const std::string staged = sandbox_.home() + "/S1.jsonl.sync";
    testing::writeFile(staged, session.text);
    std::filesystem::rename(staged, transcript_);
    ASSERT_TRUE(
        waitFor([&] { return savedOffset(transcript_) == static_cast<std::int64_t>(session.text.size()); }, 120s));
    const auto steps = stepsReceived();
    std::map<std::string, int> expected;
    for (std::size_t i = session.steps.size() - 10 * 6; i < session.steps.size(); ++i)
        expected[session.steps[i].step] = 1;
    EXPECT_EQ(steps.size(), expected.size()) << "steps sent again";
    EXPECT_TRUE(steps == expected);
    EXPECT_TRUE(logged(transcript_ + " was replaced by a copy of itself — reading on from its offset"));
}

// A 12,000-line transcript reported whole, then its first line changed with `sed -i` (a new
// file renamed over it, the line's key unchanged): read again from its start, no line goes again,
// though the entry no longer holds the keys of the first 5,001; the re-read then ends.
TEST_F(CoworkWatcherProgram, ATranscriptOf12000LinesChangedBySedSendsNoLineAgain) {
    plane_.route(kSteps, reply(Json::object()));
    writeProfile();
    ASSERT_NO_FATAL_FAILURE(startPolling());
    constexpr int kLines = 12000;
    std::string text;
    for (int n = 0; n < kLines; ++n)
        text += line(n);
    const std::string staged = sandbox_.home() + "/S1.jsonl";
    testing::writeFile(staged, text);
    std::filesystem::rename(staged, transcript_);
    // Each line is a round trip to the control plane: an instrumented build on a loaded machine
    // takes minutes over them, so the waits end only when the reading stops.
    const auto offset = [&] { return savedOffset(transcript_); };
    ASSERT_TRUE(waitWhileProgressing([&] { return savedOffset(transcript_) == static_cast<std::int64_t>(text.size()); },
                                     offset, 60s));
    const Json entry = coworkwatcher::CursorStore::read(cursorPath())[transcript_];
    const Json& held = entry["seen_keys"];
    ASSERT_EQ(std::find(held.begin(), held.end(), Json("u0:user_message:")), held.end()) << "the first key was kept";

    ASSERT_EQ(testing::runChild({"sed", "-i", "1s/line-0/line-zero/", transcript_}).exitCode, 0);
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(transcript_));
    ASSERT_NE(size, static_cast<std::int64_t>(text.size()));
    ASSERT_TRUE(waitWhileProgressing([&] { return savedOffset(transcript_) == size; }, offset, 60s));
    std::map<std::string, int> times;
    for (const std::string& sent : texts())
        ++times[sent];
    std::vector<std::string> wrong;
    for (int n = 0; n < kLines; ++n) {
        const std::string name = "line-" + std::to_string(n);
        if (times[name] != 1) wrong.push_back(name + " arrived " + std::to_string(times[name]));
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " lines, the first " << wrong.front();
    EXPECT_EQ(times["line-zero"], 0);
    EXPECT_TRUE(logged(transcript_ + " was truncated or replaced — reading it again from the start"));
    EXPECT_FALSE(coworkwatcher::CursorStore::read(cursorPath())[transcript_].contains("seen_keys_ahead"));
}

TEST_F(CoworkWatcherProgram, WithoutAProfileItExitsWithStatusOneAtOnce) {
    testing::ChildOptions options;
    options.env = environment();
    options.timeout = 10s;
    const auto result = testing::runChild({tervix::testing::binDir() + "/TervixCoworkWatcher"}, options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(logged("No profile in ~/.tervix/config (need [claude-cowork] or [claude-code]) — exiting"));
    EXPECT_TRUE(logged("CoworkWatcher main loop returned — exiting for launchd respawn"));
    EXPECT_TRUE(plane_.requests().empty());
}

}  // namespace
}  // namespace cowork_watcher_test
}  // namespace tervix
