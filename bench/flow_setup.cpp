// Added latency of a redirected passthrough flow: 300 sequential TLS requests by curl to a
// local server inside a private network namespace, straight to an unredirected port and
// through the extension's redirect. The added latency (median time to first byte through the
// redirect minus the direct median) is set against the direct median TLS handshake time; the
// second variant repeats it while another process holds 2,000 idle sockets, which the owner
// lookup has to look past. Needs root; skipped otherwise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/NetworkExtension/SavedConfigurationStore.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NamespacedPeers.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"

namespace {

using namespace tervix;

constexpr int kRequests = 300;
constexpr int kIdleSockets = 2000;

struct Timings {
    std::vector<double> handshake;  // seconds from TCP connected to TLS done
    std::vector<double> firstByte;  // seconds from start to the first response byte
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// curl's own timers, from a thread inside the namespace so only curl's work is measured.
Timings measure(const testing::NetNamespace& ns, const testing::TempDir& certs, const std::string& url) {
    Timings timings;
    auto worker = ns.thread([&] {
        testing::ChildOptions options;
        options.env = {"PATH=/usr/bin:/bin"};
        for (int i = 0; i < kRequests; ++i) {
            const auto run =
                testing::runChild({"curl", "-sS", "-o", "/dev/null", "--max-time", "10", "--cacert", certs / "ca.pem",
                                   "--resolve", "flow.test:443:10.77.0.1", "--resolve", "flow.test:8443:10.77.0.1",
                                   "-w", "%{time_connect} %{time_appconnect} %{time_starttransfer}", url},
                                  options);
            std::istringstream fields(run.out);
            double connect = 0, appconnect = 0, firstByte = 0;
            if (run.exitCode != 0 || !(fields >> connect >> appconnect >> firstByte)) continue;
            timings.handshake.push_back(appconnect - connect);
            timings.firstByte.push_back(firstByte);
        }
    });
    worker.join();
    return timings;
}

bool reachesConnected(const platform::SavedConfigurationStore& store) {
    for (int i = 0; i < 1000; ++i) {
        if (store.loadStatus() == platform::NEVPNStatus::connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void BM_FlowSetup(benchmark::State& state, bool idleSockets) {
    std::string whyNot;
    auto ns = testing::NetNamespace::create(whyNot);
    if (!ns) return state.SkipWithError(("skipped: " + whyNot).c_str());
    testing::Sandbox sandbox;
    testing::TempDir certs;
    if (!testing::makeFlowTestCertificates(certs)) return state.SkipWithError("openssl could not make certificates");
    testing::NamespacedTlsServer redirected(*ns, certs, "10.77.0.1", 443);
    testing::NamespacedTlsServer direct(*ns, certs, "10.77.0.1", 8443);
    if (!redirected.bound() || !direct.bound()) return state.SkipWithError("test servers could not listen");

    platform::SavedConfigurationStore store(sandbox.hostPath("/Library/Preferences/dev.tervix.networkextension"));
    (void)store.saveTransparentProxy(
        {"dev.tervix.setup.proxymonitor", "Tervix", true, platform::TransparentProxyConfiguration::Request::start});
    testing::NamespacedExtension extension(*ns, std::string(TERVIX_BIN_DIR) + "/TervixProxyExtension",
                                           sandbox.childEnvironment());
    if (!reachesConnected(store)) return state.SkipWithError("the extension did not connect");

    // Another process with many idle connections (both ends of each are its own).
    std::unique_ptr<testing::BackgroundProcess> idle;
    const auto ready = certs / "idle-ready";
    if (idleSockets) {
        const std::string script =
            "import resource, socket, sys, time\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))\n"
            "listener = socket.socket(); listener.bind(('127.0.0.1', 0)); listener.listen(64)\n"
            "held = []\n"
            "for _ in range(" +
            std::to_string(kIdleSockets / 2) +
            "):\n"
            "    held.append(socket.create_connection(listener.getsockname())); held.append(listener.accept()[0])\n"
            "open(sys.argv[1], 'w').write('ready')\n"
            "time.sleep(3600)\n";
        idle = std::make_unique<testing::BackgroundProcess>(ns->inside({"python3", "-c", script, ready}));
        for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!std::filesystem::exists(ready)) return state.SkipWithError("the idle-socket holder did not start");
    }

    Timings straight;
    Timings through;
    for (auto _ : state) {
        straight = measure(*ns, certs, "https://flow.test:8443/");
        through = measure(*ns, certs, "https://flow.test/");
    }
    const double handshake = median(straight.handshake);
    const double added = median(through.firstByte) - median(straight.firstByte);
    state.counters["direct_ttfb_ms"] = median(straight.firstByte) * 1000;
    state.counters["redirected_ttfb_ms"] = median(through.firstByte) * 1000;
    state.counters["added_ms"] = added * 1000;
    state.counters["direct_handshake_ms"] = handshake * 1000;
    state.counters["added_per_handshake"] = handshake > 0 ? added / handshake : 0;
    state.counters["completed"] = static_cast<double>(straight.firstByte.size() + through.firstByte.size());
}

BENCHMARK_CAPTURE(BM_FlowSetup, quiet, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FlowSetup, idle_sockets_2000, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
