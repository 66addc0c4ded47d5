// The Cowork watcher's cost must follow the lines it reports, not what lies behind them.
//
// BM_CoworkWatcherBacklog: the real TervixCoworkWatcher reads a Claude Code-shaped transcript of
// 2 MB and one of 200 MB from its start and reports every line to a fixture control plane on
// loopback. Counters: the watcher process's CPU time (user + system) per line for each, "ratio",
// the 200 MB one's over the 2 MB one's (median of three runs; goal: at most 1.5), and each
// size's peak resident memory (goal: under 64 MB).
//
// BM_CoworkCursorWrites: the cursor's write cost while one session is active, with 100 sessions
// of 10,000 reported lines each in the cursor and with that one session alone. The watcher's
// own polls run in this process against a control plane that answers at once, and the bytes
// they write (the process's wchar, which nothing else in it adds to) are counted per line
// reported, a turn of five lines per poll. Counters: "bytes_per_line" and "writes_per_line" of
// each (goal: at most 200 bytes, with a save after each line reported), the snapshot's size of
// each, and "ratio", the 100 sessions' bytes per line over the one session's (goal: at most
// 1.5). The window is shorter than either journal's fold into its snapshot; a fold writes, in
// both, at most the journal's bytes once more.
// The program exits with status 1 when a goal is missed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "CoworkWatcher/CoworkAuditWatcher.h"
#include "CoworkWatcher/CursorStore.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Time/Iso8601.h"
#include "tests/support/BenchGoal.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ClaudeCodeRecords.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"

namespace {
using namespace tervix;
using Json = platform::json::Value;

constexpr std::int64_t kSmall = std::int64_t{2} << 20;
constexpr std::int64_t kLarge = std::int64_t{200} << 20;
constexpr double kRatioGoal = 1.5;
constexpr double kMemoryGoalMB = 64;
// A quarter more than the 160 a line the saves wrote when they came once a second.
constexpr double kBytesPerLineGoal = 200;
constexpr int kStepsPerTurn = 6;  // prompt, thinking, text, tool use (two events), tool result

// One turn as Claude Code writes it: the prompt, one line per content block of the answer
// (each repeating the message's id and usage), then the tool's output.
std::string turn(int n, std::size_t outputBytes = 16000) {
    const std::string t = std::to_string(n);
    const auto line = [&](const std::string& uuid, Json record) {
        testing::claudecode::stamp(record, uuid + "-" + t, "S1", "2026-12-15T10:00:00.000Z");
        return platform::json::dumpCompactPlain(record) + "\n";
    };
    namespace cc = testing::claudecode;
    const Json usage = {{"input_tokens", 1200}, {"output_tokens", 300}, {"cache_read_input_tokens", 18000}};
    return line("prompt", cc::prompt("Step " + t + ": " + std::string(300, 'p'))) +
           line("thinking", cc::answer(t, {{"type", "thinking"}, {"thinking", std::string(800, 'k')}}, usage)) +
           line("text", cc::answer(t, {{"type", "text"}, {"text", std::string(600, 'a')}}, usage)) +
           line("tool", cc::answer(t, cc::toolUse(t, "cat outputs/report-" + t + ".txt"), usage)) +
           line("result", cc::toolResult(t, std::string(outputBytes, 'r')));
}

struct Run {
    double cpuSecondsPerLine = 0;
    double peakMB = 0;
    bool complete = false;
};

// Writes a transcript of at least `bytes`, starts the watcher on it from its start, waits until
// its cursor reaches the end, stops it with SIGTERM and reads what the process used.
Run watch(std::int64_t bytes) {
    const testing::Sandbox sandbox;
    testing::FixtureControlPlane plane;
    std::atomic<std::int64_t> steps{0};
    const auto ok = [](const std::string& body) { return testing::FixtureReply{200, body, "application/json", {}, 0}; };
    plane.route("/api/v1/observe/runs/daily/", ok(R"({"run_id":"run-1","workflow_id":"wf-1","date":"2026-12-15"})"));
    plane.route("/api/v1/observe/runs/run-1/steps/", [&](const testing::RecordedRequest&) {
        ++steps;
        return ok("{}");
    });
    plane.route("/api/v1/observe/runs/run-1/llm-calls/", ok("{}"));
    plane.route("/api/v1/observe/agents/bench/heartbeat/", ok("{}"));
    testing::writeFile(sandbox.home() + "/.tervix/config",
                       "[claude-cowork]\napi_url = " + plane.baseUrl() + "\napi_key = k\nagent_slug = bench\n");
    testing::writeFile(sandbox.home() + "/Library/Application Support/Claude/claude-code-sessions/local_1.json",
                       R"({"cliSessionId":"S1"})");
    const std::string transcript = sandbox.home() + "/.claude/projects/-work/S1.jsonl";
    std::filesystem::create_directories(std::filesystem::path(transcript).parent_path());
    std::int64_t size = 0;
    std::int64_t lines = 0;
    int turns = 0;
    {
        std::ofstream out(transcript, std::ios::binary);
        while (size < bytes) {
            const std::string text = turn(turns++);
            out << text;
            size += static_cast<std::int64_t>(text.size());
            lines += 5;
        }
    }

    std::vector<std::string> argv = {testing::binDir() + "/TervixCoworkWatcher", "--from-start", "--poll", "0.2"};
    std::vector<std::string> env = sandbox.childEnvironment();
    env.push_back("TERVIX_API_KEY=set");
    std::vector<char*> args;
    std::vector<char*> envp;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {};

    const std::string cursor = sandbox.home() + "/.tervix/cowork-cursor.json";
    const auto offset = [&]() -> std::int64_t {
        const Json map = coworkwatcher::CursorStore::read(cursor);
        if (!map.contains(transcript)) return -1;
        return platform::json::getInt(map[transcript], "offset").value_or(-1);
    };
    int status = 0;
    rusage usage{};
    while (offset() != size) {
        plane.clear();                                                 // the requests are counted, not kept
        if (::wait4(pid, &status, WNOHANG, &usage) == pid) return {};  // ended on its own
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ::kill(pid, SIGTERM);
    ::wait4(pid, &status, 0, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return {cpu / static_cast<double>(lines), static_cast<double>(usage.ru_maxrss) / 1024.0,
            steps.load() == std::int64_t{kStepsPerTurn} * turns};
}

void BM_CoworkWatcherBacklog(benchmark::State& state) {
    Run small;
    Run large;
    for (auto _ : state) {
        // The short run is the noisier one on a busy machine: its median of three is the base.
        std::vector<Run> smalls = {watch(kSmall), watch(kSmall), watch(kSmall)};
        std::sort(smalls.begin(), smalls.end(),
                  [](const Run& a, const Run& b) { return a.cpuSecondsPerLine < b.cpuSecondsPerLine; });
        small = smalls[1];
        for (const Run& run : smalls) {
            small.peakMB = std::max(small.peakMB, run.peakMB);
            small.complete = small.complete && run.complete;
        }
        large = watch(kLarge);
    }
    if (!small.complete || !large.complete) {
        testing::goalMissed() = true;
        return state.SkipWithError("not every step of the transcript was reported once");
    }
    const double ratio = large.cpuSecondsPerLine / small.cpuSecondsPerLine;
    state.counters["cpu_us_per_line_2MB"] = small.cpuSecondsPerLine * 1e6;
    state.counters["cpu_us_per_line_200MB"] = large.cpuSecondsPerLine * 1e6;
    testing::checkGoal(state, "ratio", ratio, kRatioGoal);
    testing::checkGoal(state, "peak_MB_2MB", small.peakMB, kMemoryGoalMB);
    testing::checkGoal(state, "peak_MB_200MB", large.peakMB, kMemoryGoalMB);
}
BENCHMARK(BM_CoworkWatcherBacklog)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The observe API as the watcher needs it, answered in this process at once: the day's run, and
// every step and model call taken.
class AnsweringTransport final : public platform::HttpTransport {
protected:
    platform::HttpResponse exchange(const platform::HttpRequest& request) override {
        platform::HttpResponse out;
        out.outcome = platform::HttpOutcome::Completed;
        out.status = 200;
        out.body = request.url.ends_with("/runs/daily/") ? daily_ : "{}";
        return out;
    }

private:
    const std::string daily_ = Json{{"run_id", "run-1"},
                                    {"workflow_id", "wf-1"},
                                    {"date", platform::iso8601::date(std::chrono::system_clock::now())}}
                                   .dump();
};

struct WriteCounters {
    std::int64_t bytes = 0;
    std::int64_t writes = 0;
};

// What this process has written so far, by its own count.
WriteCounters writtenSoFar() {
    WriteCounters out;
    const auto io = platform::fs::readFile("/proc/self/io");
    for (const std::string& line : testing::lines(io.value_or(""))) {
        if (line.starts_with("wchar: ")) out.bytes = std::stoll(line.substr(7));
        if (line.starts_with("syscw: ")) out.writes = std::stoll(line.substr(7));
    }
    return out;
}

struct CursorCost {
    double bytesPerLine = 0;
    double writesPerLine = 0;
    double snapshotMB = 0;
    bool complete = false;
};

constexpr int kLinesPerSession = 10000;
constexpr int kRounds = 200;

// `sessions` sessions of 10,000 reported lines in the cursor, then a turn added to the first one
// before each of kRounds polls: what the polls write, per line.
CursorCost cursorCost(int sessions) {
    const testing::Sandbox sandbox;
    platform::setLogSink(std::make_shared<platform::CapturingLogSink>());
    AnsweringTransport http;
    coworkwatcher::ObserveClient::Options options;
    options.transport.http = &http;
    options.transport.attemptCount = 1;
    options.hardwareUUID = [] { return std::string("HW-BENCH"); };
    options.machineID = [] { return std::string("bench"); };
    const coworkwatcher::ObserveClient client("http://127.0.0.1:9", "k", options);
    const std::string index = sandbox.home() + "/Library/Application Support/Claude/claude-code-sessions/";
    const std::string projects = sandbox.home() + "/.claude/projects/-work/";
    const auto transcript = [&](int n) { return projects + "S" + std::to_string(n) + ".jsonl"; };
    for (int n = 0; n < sessions; ++n)
        testing::writeFile(index + "local_" + std::to_string(n) + ".json",
                           Json{{"cliSessionId", "S" + std::to_string(n)}}.dump());
    std::string text;
    int turns = 0;
    while (turns < kLinesPerSession / 5)
        text += turn(turns++, 200);

    // The first session read whole, as the watcher reports it; the others hold the same lines,
    // reported the same way: one file under their names, each with that entry.
    coworkwatcher::CoworkAuditWatcher reader(2.0, true, false);
    Json state = Json::object();
    testing::writeFile(transcript(0), text);
    reader.pollOnce(state, client, "bench");
    const std::string shared = sandbox.home() + "/shared.jsonl";
    testing::writeFile(shared, text);
    struct stat info {};
    ::stat(shared.c_str(), &info);
    for (int n = 1; n < sessions; ++n) {
        std::filesystem::create_hard_link(shared, transcript(n));
        state[transcript(n)] = state[transcript(0)];
        state[transcript(n)]["inode"] = static_cast<std::int64_t>(info.st_ino);
    }
    reader.saveCursor(state);

    coworkwatcher::CoworkAuditWatcher watcher(2.0, false, false);
    state = watcher.loadCursor();
    ::stat(watcher.cursorPath().c_str(), &info);
    const ino_t snapshot = info.st_ino;
    WriteCounters written;
    for (int round = 0; round < kRounds; ++round) {
        if (!platform::fs::appendWhole(transcript(0), turn(turns++, 200))) return {};
        const WriteCounters before = writtenSoFar();
        watcher.pollOnce(state, client, "bench");
        const WriteCounters after = writtenSoFar();
        written.bytes += after.bytes - before.bytes;
        written.writes += after.writes - before.writes;
    }
    platform::setLogSink(nullptr);
    // A fold in the window would count for one side only.
    ::stat(watcher.cursorPath().c_str(), &info);
    if (info.st_ino != snapshot) return {};
    const double lines = 5.0 * kRounds;
    const Json saved = coworkwatcher::CursorStore::read(watcher.cursorPath());
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(transcript(0)));
    return {static_cast<double>(written.bytes) / lines, static_cast<double>(written.writes) / lines,
            static_cast<double>(std::filesystem::file_size(watcher.cursorPath())) / 1e6,
            saved.contains(transcript(0)) && platform::json::getInt(saved[transcript(0)], "offset") == size &&
                saved.size() == static_cast<std::size_t>(sessions)};
}

void BM_CoworkCursorWrites(benchmark::State& state) {
    CursorCost one;
    CursorCost hundred;
    for (auto _ : state) {
        one = cursorCost(1);
        hundred = cursorCost(100);
    }
    if (!one.complete || !hundred.complete) {
        testing::goalMissed() = true;
        return state.SkipWithError(
            "the active session's lines were not all read, the cursor lost an entry, or its journal was folded");
    }
    testing::checkGoal(state, "bytes_per_line_1", one.bytesPerLine, kBytesPerLineGoal);
    testing::checkGoal(state, "bytes_per_line_100", hundred.bytesPerLine, kBytesPerLineGoal);
    state.counters["writes_per_line_1"] = one.writesPerLine;
    state.counters["writes_per_line_100"] = hundred.writesPerLine;
    state.counters["snapshot_MB_1"] = one.snapshotMB;
    state.counters["snapshot_MB_100"] = hundred.snapshotMB;
    testing::checkGoal(state, "ratio", hundred.bytesPerLine / one.bytesPerLine, kRatioGoal);
}
BENCHMARK(BM_CoworkCursorWrites)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tervix::testing::runBenchmarks(argc, argv);
}
