// Added time to first byte of a flow through the content filter: small POSTs by curl, each on
// a new TLS connection, to an nginx HTTPS upstream (TCP_NODELAY on, as nginx ships) on a port
// the proxy leaves alone, inside a private network namespace, first without the filter, then
// with it (both verdicts and the owner lookup on every flow). The added time is the filtered
// median time to first byte minus the unfiltered one, to be set against the direct median TLS
// handshake time of the same run. The second variant repeats it while another process holds
// 2,000 idle sockets, which the owner lookup has to look past. Needs root and nginx; skipped
// otherwise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/NetworkExtension/SavedConfigurationStore.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/BenchRoad.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/TempDir.h"

namespace {

using namespace tervix;
using testing::BenchRoad;

constexpr int kRequests = 300;
constexpr int kIdleSockets = 2000;
constexpr int kPort = 8443;
constexpr const char* kPrompt = R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})";

struct Timings {
    std::vector<double> handshake;  // seconds from TCP connected to TLS done
    std::vector<double> firstByte;  // seconds from start to the first response byte
};

Timings measure(const BenchRoad& road) {
    Timings timings;
    for (int i = 0; i < kRequests; ++i) {
        const auto timed = road.curl(BenchRoad::kInterceptedHost, kPort, "/v1/chat/completions",
                                     {"-H", "Content-Type: application/json", "-d", kPrompt},
                                     "%{time_connect} %{time_appconnect} %{time_starttransfer}");
        if (timed.size() != 3) continue;
        timings.handshake.push_back(timed[1] - timed[0]);
        timings.firstByte.push_back(timed[2]);
    }
    return timings;
}

void BM_FilterFlowSetup(benchmark::State& state, bool idleSockets) {
    BenchRoad road(tervix::testing::binDir() + "/TervixProxyExtension");
    if (!road.whyNot().empty()) return state.SkipWithError(("skipped: " + road.whyNot()).c_str());
    std::unique_ptr<testing::BackgroundProcess> idle;
    if (idleSockets && !(idle = testing::holdIdleSockets(road.ns(), road.folder("idle-ready"), kIdleSockets)))
        return state.SkipWithError("the idle-socket holder did not start");
    // The road's sandbox is the process's: the filter reads its configuration from there.
    const platform::SavedConfigurationStore store;
    if (!store.saveContentFilter({"dev.tervix.setup.flowmonitor", true, true}))
        return state.SkipWithError("the content-filter configuration could not be saved");
    const std::vector<std::string> environment = {"HOME=" + road.folder("home"),
                                                  "TERVIX_SANDBOX_ROOT=" + platform::paths::sandboxRoot(),
                                                  "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

    for (auto _ : state) {
        const auto direct = measure(road);
        testing::NamespacedExtension filter(road.ns(), tervix::testing::binDir() + "/TervixFilterExtension",
                                            environment);
        // The first flows wait for nothing: until the rules stand, traffic passes unfiltered.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto filtered = measure(road);
        const double directTTFB = testing::median(direct.firstByte);
        state.counters["direct_handshake_ms"] = testing::median(direct.handshake) * 1000;
        state.counters["direct_ttfb_ms"] = directTTFB * 1000;
        state.counters["filtered_ttfb_ms"] = testing::median(filtered.firstByte) * 1000;
        state.counters["filter_added_ms"] = (testing::median(filtered.firstByte) - directTTFB) * 1000;
        state.counters["filtered_completed"] = static_cast<double>(filtered.firstByte.size());
    }
}

BENCHMARK_CAPTURE(BM_FilterFlowSetup, quiet, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FilterFlowSetup, idle_sockets_2000, true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
