// Added latency of a redirected flow's set-up: small POSTs by curl, each on a new TLS
// connection, to an nginx HTTPS upstream (TCP_NODELAY on, as nginx ships) inside a private
// network namespace, in turns straight to a port the redirect leaves alone, through the
// extension's redirect passed through unchanged (an uncatalogued host), and through it
// intercepted (a catalogued host the capture policy selects). The added latency is each
// road's median time to first byte minus the direct median. The same turns are then repeated
// beside a process holding 10,000 descriptors that itself fetches the intercepted host every
// 0.3 s, as a browser or a long-lived agent does: a lookup of a new socket's process must not
// pay for reading that process's descriptors. "owner_lookup_ratio" is the intercepted time to
// first byte beside it over the quiet one; its goal is 1.2. Needs root and nginx; skipped
// otherwise.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/BackgroundProcess.h"
#include "tests/support/BenchGoal.h"
#include "tests/support/BenchRoad.h"
#include "tests/support/BuildPaths.h"

namespace {

using namespace tervix;
using testing::BenchRoad;

constexpr int kRequests = 200;
constexpr int kBusySockets = 10000;
constexpr const char* kPrompt = R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})";

struct Road {
    const char* name;
    const char* host;
    int port;
    std::vector<double> handshake;  // seconds from TCP connected to TLS done
    std::vector<double> firstByte;  // seconds from start to the first response byte
};

std::vector<Road> roads() {
    return {{"direct", BenchRoad::kOtherHost, 8443, {}, {}},
            {"passthrough", BenchRoad::kOtherHost, 443, {}, {}},
            {"intercepted", BenchRoad::kInterceptedHost, 443, {}, {}}};
}

void measure(BenchRoad& road, std::vector<Road>& roads) {
    for (int i = 0; i < kRequests; ++i) {
        for (auto& each : roads) {
            const auto timed = road.curl(each.host, each.port, "/v1/chat/completions",
                                         {"-H", "Content-Type: application/json", "-d", kPrompt},
                                         "%{time_connect} %{time_appconnect} %{time_starttransfer}");
            if (timed.size() != 3) continue;
            each.handshake.push_back(timed[1] - timed[0]);
            each.firstByte.push_back(timed[2]);
        }
    }
}

void report(benchmark::State& state, const std::string& prefix, const std::vector<Road>& roads) {
    const double direct = testing::median(roads[0].firstByte);
    state.counters[prefix + "direct_ttfb_ms"] = direct * 1000;
    state.counters[prefix + "direct_handshake_ms"] = testing::median(roads[0].handshake) * 1000;
    for (size_t index = 1; index < roads.size(); ++index) {
        const auto& each = roads[index];
        state.counters[prefix + each.name + "_ttfb_ms"] = testing::median(each.firstByte) * 1000;
        state.counters[prefix + each.name + "_added_ms"] = (testing::median(each.firstByte) - direct) * 1000;
        state.counters[prefix + each.name + "_completed"] = static_cast<double>(each.firstByte.size());
    }
}

void BM_FlowSetup(benchmark::State& state) {
    BenchRoad road(tervix::testing::binDir() + "/TervixProxyExtension");
    if (!road.whyNot().empty()) return state.SkipWithError(("skipped: " + road.whyNot()).c_str());
    auto quiet = roads();
    auto busy = roads();
    for (auto _ : state) {
        measure(road, quiet);
        const auto holder =
            testing::holdIdleSockets(road.ns(), road.folder("busy-ready"), kBusySockets, BenchRoad::kInterceptedHost);
        if (!holder) return state.SkipWithError("the descriptor holder did not start");
        measure(road, busy);
    }
    report(state, "", quiet);
    report(state, "busy_", busy);
    testing::checkGoal(state, "owner_lookup_ratio",
                       testing::median(busy[2].firstByte) / testing::median(quiet[2].firstByte), 1.2);
}

BENCHMARK(BM_FlowSetup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tervix::testing::runBenchmarks(argc, argv);
}
