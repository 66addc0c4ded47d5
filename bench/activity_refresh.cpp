// The Activity tab rebuilds its text every two seconds from the four components' activity logs,
// which are only ever appended to: a refresh must not grow with them. The same refresh over four
// 1 GiB logs (sparse files with their entries at the end) and over four 64 KiB logs holding the
// same entries; the first may take at most 1.25 times the second. launchd's answer is a fixed
// stub here: its three child processes cost the same whatever the logs hold.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "App/Tabs/Activity/ActivityTabModel.h"
#include "Platform/Time/Iso8601.h"
#include "tests/support/TempDir.h"

namespace {
using namespace tervix;

constexpr std::int64_t kTail = 65536;
constexpr std::int64_t kLarge = std::int64_t{1} << 30;
const char* const kNames[] = {"hook", "policy-daemon", "flow-uploader", "cowork-watcher"};

// 64 KiB of entries as the writers write them, newest last.
std::string tail(const std::string& daemon) {
    std::string out;
    auto when = std::chrono::system_clock::now() - std::chrono::hours(1);
    while (true) {
        const std::string line = R"({"bytes":512,"daemon":")" + daemon + R"(","method":"POST","ms":38,"pid":4242,)" +
                                 R"("status":201,"ts":")" + platform::iso8601::withMilliseconds(when) +
                                 R"(","url":"https:\/\/cp.example\/api\/v1\/observe\/runs\/r-1\/steps\/"})" + "\n";
        if (static_cast<std::int64_t>(out.size() + line.size()) > kTail) break;
        out += line;
        when += std::chrono::milliseconds(250);
    }
    out.insert(0, static_cast<std::size_t>(kTail) - out.size(), '\n');
    return out;
}

// Four logs of `size` bytes each, their last 64 KiB entries and the rest a hole.
struct Logs {
    testing::TempDir dir;

    explicit Logs(std::int64_t size) {
        for (const char* name : kNames) {
            const std::string path = dir / (std::string(name) + ".activity.jsonl");
            const std::string content = tail(name);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::ftruncate(fd, size - kTail) != 0 ||
                ::pwrite(fd, content.data(), content.size(), size - kTail) != kTail)
                std::abort();
            ::close(fd);
        }
    }
};

void BM_ActivityRefresh(benchmark::State& state) {
    static const Logs small(kTail);
    static const Logs large(kLarge);
    const Logs& logs = state.range(0) == 0 ? small : large;
    const app::ActivityTabModel model(logs.dir.path(), [](const std::string&) {
        return app::LaunchctlStatus{"running", 4242};
    });
    for (auto _ : state) {
        const auto segments = model.build();
        // Header, four rows, blank, tail header, 120 lines, footer: 7 segments per tail line.
        if (segments.size() < 120 * 7) {
            state.SkipWithError("the refresh did not show 120 entries");
            return;
        }
        benchmark::DoNotOptimize(segments);
    }
    state.SetLabel(state.range(0) == 0 ? "four 64 KiB logs" : "four 1 GiB sparse logs");
}
BENCHMARK(BM_ActivityRefresh)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
