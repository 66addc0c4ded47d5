// What the uploader's read of a long backlog costs: `log show --start <one day ago>` with the
// uploader's arguments over a store holding a week of entries (about 250 MB: the filter's flow
// lines and other subsystems' lines), against `grep -c` of the flow lines over the same file.
// The two run in turns in the same run; "ratio" is the median over the pairs of the log tool's
// wall time over grep's (goal: at most 2.0). The tool's output is read through a pipe as the
// uploader reads it. "peak_MiB" is the most memory the tool held in any run, the one-day
// window's and a window over the whole week's (goal: at most 64 MiB whatever the window).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/BenchGoal.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/TempDir.h"

namespace {
using namespace tervix;
using namespace std::chrono;

constexpr int kEntries = 1400000;
constexpr auto kSpan = hours(24 * 7);
constexpr std::string_view kSubsystem = "dev.tervix.setup.flowmonitor";
constexpr double kRatioGoal = 2.0;
constexpr double kPeakGoalMiB = 64.0;

platform::LogEntry storeEntry(platform::TimePoint when, int n) {
    if (n % 4 == 3) {
        return {when,
                5150,
                platform::LogLevel::Default,
                "dev.tervix.setup",
                "hook",
                "policy check for tool:Bash answered allow in 12 ms (run " + std::to_string(n) + ")"};
    }
    return {when,
            4242,
            platform::LogLevel::Default,
            std::string(kSubsystem),
            "filter",
            "ai-flow process=Cursor Helper sni=api" + std::to_string(n % 7) +
                ".openai.com port=443 proto=tcp service=OpenAI flowid=6F1C2B3A-0000-4000-8000-" +
                std::to_string(100000000000 + n)};
}

// A sandbox root whose log store holds `kEntries` entries spread evenly over the last week.
struct Store {
    testing::TempDir dir;
    std::string file;
    int inLastDay = 0;

    explicit Store(platform::TimePoint now) {
        platform::paths::setSandboxRoot(dir.path());
        if (!platform::prepareLogStoreFolder(::geteuid())) std::abort();
        file = platform::logStoreFile(::geteuid());
        platform::paths::setSandboxRoot("");
        std::FILE* out = std::fopen(file.c_str(), "w");
        if (out == nullptr) std::abort();
        std::string content;
        const auto first = now - kSpan;
        for (int n = 0; n < kEntries; ++n) {
            const auto when = first + duration_cast<platform::TimePoint::duration>(kSpan) / kEntries * n;
            content += platform::formatStoreLine(storeEntry(when, n));
            inLastDay += when >= now - hours(24) && n % 4 != 3 ? 1 : 0;
            if (content.size() > (1 << 20)) {
                std::fwrite(content.data(), 1, content.size(), out);
                content.clear();
            }
        }
        std::fwrite(content.data(), 1, content.size(), out);
        std::fclose(out);
    }
};

struct Run {
    double seconds = 0;
    double peakMiB = 0;
    long lines = -1;  // of its output; -1 when it failed
};

// Runs a program with its output read through a pipe, counting lines; wall time and peak memory.
Run measure(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    platform::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const auto start = steady_clock::now();
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();
    if (rc != 0) return {};
    Run run;
    long lines = 0;
    std::string last;
    static char buffer[1 << 16];
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0) continue;
        lines += std::count(buffer, buffer + n, '\n');
        last.assign(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    run.seconds = duration<double>(steady_clock::now() - start).count();
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    // grep -c prints one count; the log tool one line per entry.
    run.lines = argv[0] == "grep" ? std::atol(last.c_str()) : lines;
    return run;
}

std::string cursorForm(platform::TimePoint when) {
    const std::time_t start = system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&start, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S+0000", &tm);
    return buffer;
}

void BM_LogShowDayWindowAgainstGrep(benchmark::State& state) {
    const auto now = system_clock::now();
    const Store store(now);
    const std::vector<std::string> env{"TERVIX_SANDBOX_ROOT=" + store.dir.path(), "TZ=UTC", "LC_ALL=C"};
    const auto logShow = [&](platform::TimePoint start) {
        return std::vector<std::string>{tervix::testing::binDir() + "/platform/log",
                                        "show",
                                        "--style",
                                        "ndjson",
                                        "--info",
                                        "--predicate",
                                        "subsystem == \"" + std::string(kSubsystem) + "\"",
                                        "--start",
                                        cursorForm(start)};
    };
    const std::vector<std::string> grep{"grep", "-c", "ai-flow", store.file};
    const long flowLines = kEntries - kEntries / 4;

    std::vector<double> ratios;
    double peakMiB = 0;
    for (auto _ : state) {
        const Run byGrep = measure(grep, env);
        const Run byTool = measure(logShow(now - hours(24)), env);
        if (byGrep.lines != flowLines) return state.SkipWithError("grep did not count the flow lines");
        if (byTool.lines != store.inLastDay) return state.SkipWithError("log show did not print the day's lines");
        ratios.push_back(byTool.seconds / byGrep.seconds);
        peakMiB = std::max(peakMiB, byTool.peakMiB);
        state.SetIterationTime(byTool.seconds);
    }
    const Run whole = measure(logShow(now - kSpan - hours(1)), env);
    if (whole.lines != flowLines) return state.SkipWithError("log show did not print the week's lines");
    peakMiB = std::max(peakMiB, whole.peakMiB);
    state.counters["week_s"] = whole.seconds;
    testing::checkGoal(state, "peak_MiB", peakMiB, kPeakGoalMiB);
    testing::checkGoal(state, "ratio", testing::median(ratios), kRatioGoal);
}
BENCHMARK(BM_LogShowDayWindowAgainstGrep)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return tervix::testing::runBenchmarks(argc, argv);
}
