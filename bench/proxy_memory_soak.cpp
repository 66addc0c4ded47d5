// The proxy extension's resident memory after a soak: on its real road (a private network
// namespace, its own nftables redirect, an nginx HTTPS upstream), its resident set is read
// once it has settled after start ("idle_mb"), then under a soak of intercepted HTTP/2 and
// HTTP/1.1 chat requests, passed-through requests and large downloads from many connections
// at once (the highest reading is "peak_mb"), and last once the load has been over for the
// settle time ("settled_mb"). The goal: settled at most twice idle, or at most 64 MB.
//
// The soak lasts TERVIX_SOAK_SECONDS (default 120) and the settle time TERVIX_SETTLE_SECONDS
// (default 75). Users meet the figure ten minutes after the load; the default settle time is
// shorter because the extension gives its free heap back within a minute of the load ending
// (docs/threading.md), and no later step changes it: a run with TERVIX_SETTLE_SECONDS=600
// shows the same figure.
//
// Needs root, nginx and h2load (nghttp2-client); skipped otherwise. Not run by the tests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BenchGoal.h"
#include "tests/support/BenchRoad.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace tervix;
using testing::BenchRoad;
using Clock = std::chrono::steady_clock;

constexpr long long kBigFileBytes = 16LL << 20;
constexpr double kGoalMegabytes = 64;
constexpr const char* kAddress = testing::NetNamespace::kAddress;
constexpr const char* kPrompt = R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})";

std::chrono::seconds secondsFromEnvironment(const char* name, long fallback) {
    const char* value = std::getenv(name);
    const long parsed = value ? std::strtol(value, nullptr, 10) : 0;
    return std::chrono::seconds(parsed > 0 ? parsed : fallback);
}

// VmRSS of `pid` in MB; 0 when it cannot be read.
double residentMegabytes(pid_t pid) {
    std::istringstream status(testing::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("VmRSS:")) continue;
        return std::strtod(line.c_str() + 6, nullptr) / 1024;
    }
    return 0;
}

// One kind of load, run again and again from a thread of its own until `until`.
struct Load {
    std::string name;
    std::vector<std::string> argv;
    int runs = 0;
    int failures = 0;
};

std::vector<std::string> h2load(const std::string& authority, const std::string& path, int clients, int requests,
                                const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"h2load",
                                     "-c",
                                     std::to_string(clients),
                                     "-n",
                                     std::to_string(requests),
                                     "--connect-to",
                                     std::string(kAddress) + ":443",
                                     "-H",
                                     "Content-Type: application/json"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://" + authority + path);
    return argv;
}

void BM_MemorySettlesAfterSoak(benchmark::State& state) {
    BenchRoad road(tervix::testing::binDir() + "/TervixProxyExtension", kBigFileBytes);
    if (!road.whyNot().empty()) return state.SkipWithError(("skipped: " + road.whyNot()).c_str());
    if (testing::runChild({"h2load", "--version"}).exitCode != 0) {
        return state.SkipWithError("skipped: h2load is not installed");
    }
    const pid_t extension = road.extensionPid();
    const auto soak = secondsFromEnvironment("TERVIX_SOAK_SECONDS", 120);
    const auto settle = secondsFromEnvironment("TERVIX_SETTLE_SECONDS", 75);
    const std::string body = road.folder("prompt.json");
    testing::writeFile(body, kPrompt);

    const std::string intercepted = std::string(BenchRoad::kInterceptedHost) + ":443";
    const std::string passed = std::string(BenchRoad::kOtherHost) + ":443";
    std::vector<Load> loads = {
        {"intercepted_h2", h2load(intercepted, "/v1/chat/completions", 96, 4800, {"-m", "8", "-d", body})},
        {"intercepted_h1", h2load(intercepted, "/v1/chat/completions", 96, 2400, {"--h1", "-d", body})},
        {"passed_h1", h2load(passed, "/v1/chat/completions", 96, 2400, {"--h1", "-d", body})},
        {"intercepted_big", h2load(intercepted, "/big", 16, 64, {"--h1"})},
        {"passed_big", h2load(passed, "/big", 16, 64, {"--h1"})},
    };

    for (auto _ : state) {
        // A few requests first, so "idle" is the extension after its first flows, as a user
        // meets it, not before its first leaf was made.
        for (const auto* host : {BenchRoad::kInterceptedHost, BenchRoad::kOtherHost})
            (void)road.curl(host, 443, "/v1/chat/completions", {"-d", kPrompt}, "%{http_code}");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double idle = residentMegabytes(extension);

        double peak = idle;
        const auto until = Clock::now() + soak;
        std::vector<std::thread> workers;
        for (auto& load : loads) {
            workers.emplace_back([&] {
                while (Clock::now() < until) {
                    testing::ChildOptions options;
                    options.env = {"PATH=/usr/bin:/bin"};
                    options.timeout = std::chrono::minutes(5);
                    const auto run = road.ns().run(load.argv, options);
                    ++load.runs;
                    if (run.exitCode == 0 && run.out.find(" 0 failed") != std::string::npos) continue;
                    if (load.failures++ == 0)
                        std::fprintf(stderr, "%s failed:\n%s%s\n", load.name.c_str(), run.out.c_str(), run.err.c_str());
                }
            });
        }
        while (Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            peak = std::max(peak, residentMegabytes(extension));
        }
        for (auto& worker : workers)
            worker.join();
        const double loaded = residentMegabytes(extension);
        std::this_thread::sleep_for(settle);
        const double settled = residentMegabytes(extension);

        state.counters["idle_mb"] = idle;
        state.counters["peak_mb"] = std::max(peak, loaded);
        state.counters["after_load_mb"] = loaded;
        state.counters["settled_mb"] = settled;
        for (const auto& load : loads) {
            state.counters[load.name + "_runs"] = load.runs;
            state.counters[load.name + "_failed_runs"] = load.failures;
        }
        // The larger of the two bounds: a small idle figure is not held to a few MB.
        testing::checkGoal(state, "settled_over_bound", settled / std::max(2 * idle, kGoalMegabytes), 1.0);
        if (idle <= 0 || settled <= 0) state.SkipWithError("the extension's memory could not be read");
    }
}

BENCHMARK(BM_MemorySettlesAfterSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tervix::testing::runBenchmarks(argc, argv);
}
