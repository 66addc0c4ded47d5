// The uploader asks the log tool every five seconds for the last few seconds of the filter's
// lines: the cost of `log show --start <one minute ago>` must not grow with the store. The same
// command on a store of 1,000,000 older entries plus 100 recent ones and on a store holding only
// the 100 recent ones; the first may take at most three times the second.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <benchmark/benchmark.h>

#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {
using namespace tervix;
using namespace std::chrono;

constexpr int kOlder = 1000000;
constexpr int kRecent = 100;
constexpr std::string_view kSubsystem = "dev.tervix.setup.flowmonitor";

platform::LogEntry flowLine(platform::TimePoint when, int n) {
    return {when,
            4242,
            platform::LogLevel::Default,
            std::string(kSubsystem),
            "filter",
            "ai-flow process=Cursor Helper sni=api" + std::to_string(n % 7) +
                ".openai.com port=443 proto=tcp service=OpenAI flowid=6F1C2B3A-0000-4000-8000-" +
                std::to_string(100000000000 + n)};
}

// A sandbox root whose log store holds `older` entries from two hours to one hour ago, then
// `kRecent` entries of the last thirty seconds.
struct Store {
    testing::TempDir dir;

    Store(int older, platform::TimePoint now) {
        platform::paths::setSandboxRoot(dir.path());
        const std::string path = platform::paths::join(platform::logStoreDirectory(), "501.log");
        platform::paths::setSandboxRoot("");
        testing::writeFile(path, "");
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) std::abort();
        std::string content;
        const auto first = now - hours(2);
        for (int n = 0; n < older; ++n) {
            content += platform::formatStoreLine(flowLine(first + milliseconds(n * 3600000LL / older), n));
            if (content.size() > (1 << 20)) {
                std::fwrite(content.data(), 1, content.size(), file);
                content.clear();
            }
        }
        for (int n = 0; n < kRecent; ++n)
            content += platform::formatStoreLine(flowLine(now - seconds(30) + milliseconds(n * 300), n));
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }
};

std::string startOneMinuteAgo(platform::TimePoint now) {
    const std::time_t start = system_clock::to_time_t(now - minutes(1));
    std::tm tm{};
    ::gmtime_r(&start, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S+0000", &tm);
    return buffer;
}

void BM_LogShowWindow(benchmark::State& state) {
    static const auto now = system_clock::now();
    static const Store small(0, now);
    static const Store large(kOlder, now);
    const Store& store = state.range(0) == 0 ? small : large;
    testing::ChildOptions options;
    options.env = {"TERVIX_SANDBOX_ROOT=" + store.dir.path(), "TZ=UTC"};
    const std::vector<std::string> argv{tervix::testing::binDir() + "/platform/log",
                                        "show",
                                        "--style",
                                        "ndjson",
                                        "--info",
                                        "--predicate",
                                        "subsystem == \"" + std::string(kSubsystem) + "\"",
                                        "--start",
                                        startOneMinuteAgo(now)};
    for (auto _ : state) {
        const auto run = testing::runChild(argv, options);
        if (run.exitCode != 0 || std::count(run.out.begin(), run.out.end(), '\n') != kRecent) {
            state.SkipWithError("log show did not print the recent entries");
            return;
        }
    }
    state.SetLabel(state.range(0) == 0 ? "100 recent entries only" : "1,000,000 older + 100 recent entries");
}
BENCHMARK(BM_LogShowWindow)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
