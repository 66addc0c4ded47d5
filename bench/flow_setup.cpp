// Added latency of a redirected flow's set-up: small POSTs by curl, each on a new TLS
// connection, to an nginx HTTPS upstream (TCP_NODELAY on, as nginx ships) inside a private
// network namespace, in turns straight to a port the redirect leaves alone, through the
// extension's redirect passed through unchanged (an uncatalogued host), and through it
// intercepted (a catalogued host the capture policy selects). The added latency is each
// road's median time to first byte minus the direct median. The second variant repeats it
// while another process holds 2,000 idle sockets, which a lookup of a socket's process has to
// look past; its figures are to be set against the quiet ones. Needs root and nginx; skipped
// otherwise.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/BackgroundProcess.h"
#include "tests/support/BenchRoad.h"
#include "tests/support/BuildPaths.h"

namespace {

using namespace tervix;
using testing::BenchRoad;

constexpr int kRequests = 200;
constexpr int kIdleSockets = 2000;
constexpr const char* kPrompt = R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})";

struct Road {
    const char* name;
    const char* host;
    int port;
    std::vector<double> handshake;  // seconds from TCP connected to TLS done
    std::vector<double> firstByte;  // seconds from start to the first response byte
};

void BM_FlowSetup(benchmark::State& state, bool idleSockets) {
    BenchRoad road(tervix::testing::binDir() + "/TervixProxyExtension");
    if (!road.whyNot().empty()) return state.SkipWithError(("skipped: " + road.whyNot()).c_str());
    std::unique_ptr<testing::BackgroundProcess> idle;
    if (idleSockets && !(idle = testing::holdIdleSockets(road.ns(), road.folder("idle-ready"), kIdleSockets)))
        return state.SkipWithError("the idle-socket holder did not start");

    std::vector<Road> roads = {{"direct", BenchRoad::kOtherHost, 8443, {}, {}},
                               {"passthrough", BenchRoad::kOtherHost, 443, {}, {}},
                               {"intercepted", BenchRoad::kInterceptedHost, 443, {}, {}}};
    for (auto _ : state) {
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
    const double direct = testing::median(roads[0].firstByte);
    state.counters["direct_ttfb_ms"] = direct * 1000;
    state.counters["direct_handshake_ms"] = testing::median(roads[0].handshake) * 1000;
    for (size_t index = 1; index < roads.size(); ++index) {
        const auto& each = roads[index];
        state.counters[std::string(each.name) + "_ttfb_ms"] = testing::median(each.firstByte) * 1000;
        state.counters[std::string(each.name) + "_added_ms"] = (testing::median(each.firstByte) - direct) * 1000;
        state.counters[std::string(each.name) + "_completed"] = static_cast<double>(each.firstByte.size());
    }
}

BENCHMARK_CAPTURE(BM_FlowSetup, quiet, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FlowSetup, idle_sockets_2000, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
