// The Cowork watcher's cost must follow the lines it reports, not the backlog behind them: the
// real TervixCoworkWatcher reads a Claude Code-shaped transcript of 2 MB and one of 200 MB from
// its start and reports every line to a fixture control plane on loopback. Counters: the
// watcher process's CPU time (user + system) per line for each, "ratio", the 200 MB one's over
// the 2 MB one's (median of three runs; goal: at most 1.5), and each size's peak resident
// memory (goal: under 64 MB).
// The program exits with status 1 when a goal is missed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/Json.h"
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
constexpr int kStepsPerTurn = 6;  // prompt, thinking, text, tool use (two events), tool result

// One turn as Claude Code writes it: the prompt, one line per content block of the answer
// (each repeating the message's id and usage), then the tool's output.
std::string turn(int n) {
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
           line("result", cc::toolResult(t, std::string(16000, 'r')));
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
        const auto text = platform::fs::readFile(cursor);
        const auto map = text ? platform::json::parseObject(*text) : std::nullopt;
        if (!map || !map->contains(transcript)) return -1;
        return platform::json::getInt((*map)[transcript], "offset").value_or(-1);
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

}  // namespace

int main(int argc, char** argv) {
    return tervix::testing::runBenchmarks(argc, argv);
}
