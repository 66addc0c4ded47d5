// The extension on its real road, as a user meets it: in a private network namespace the
// real TervixProxyExtension applies its own nftables redirect, and real curl fetches from an
// nginx HTTPS upstream (TLS, TCP_NODELAY on, as nginx ships). In turns, one run compares:
//   direct        curl straight to the upstream (a port the redirect leaves alone)
//   stream_relay  an nginx TCP relay (stream module) in front of the upstream
//   tls_relay     an nginx relay that ends TLS and re-encrypts to the upstream, verifying it
//                 (proxy_pass https://..., proxy_ssl_verify on)
//   intercepting  the extension decrypting a catalogued host the capture policy selects
//   passthrough   the extension relaying an uncatalogued host unchanged
// For each row: "<row>_throughput_ratio", the median over the turns of its 256 MiB download
// speed over the direct one in the same turn; "<row>_added_ttfb_ms", the median time to first
// byte of a small POST on a new connection minus the direct median; "<row>_cpu_ms_per_mb",
// the relay process's CPU time per MB downloaded (nginx's single process, or the extension's).
// Needs root and nginx with its stream module; skipped otherwise. Not run by the tests.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tests/support/BenchGoal.h"
#include "tests/support/BenchRoad.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/NamespacedNginx.h"

namespace {

using namespace tervix;
using testing::BenchRoad;

constexpr int kTurns = 5;
constexpr int kPostsPerTurn = 20;
constexpr int kFirstBytePosts = 300;
constexpr long long kDownloadBytes = 256LL << 20;
constexpr const char* kAddress = testing::NetNamespace::kAddress;
constexpr const char* kPrompt = R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})";

struct Row {
    std::string name;
    std::string host;  // the name curl asks for, resolved to kAddress
    int port;
    pid_t relay;  // the process whose CPU time the row's relaying costs; none for direct
    std::vector<double> ratio{};
    std::vector<double> firstByte{};
    std::vector<double> handshake{};  // seconds from start to TLS done
    double cpuSeconds = 0;
    double megabytes = 0;
};

std::string relayHttp(const testing::UpstreamCertificates& certs) {
    return " server {\n  listen " + std::string(kAddress) + ":9444 ssl;\n  ssl_certificate " + certs.certPath +
           ";\n  ssl_certificate_key " + certs.keyPath + ";\n  location / {\n   proxy_pass https://" + kAddress +
           ":8443;\n   proxy_http_version 1.1;\n   proxy_ssl_server_name on;\n   proxy_ssl_name " +
           BenchRoad::kOtherHost + ";\n   proxy_ssl_verify on;\n   proxy_ssl_trusted_certificate " + certs.caPath +
           ";\n   proxy_buffering off;\n   proxy_request_buffering off;\n  }\n }\n";
}

std::string relayStream() {
    return " server {\n  listen " + std::string(kAddress) + ":9443;\n  proxy_pass " + kAddress + ":8443;\n }\n";
}

double cpuOf(pid_t pid) {
    return pid > 0 ? testing::cpuSecondsOf(pid) : 0;
}

void BM_ProxyRoad(benchmark::State& state) {
    BenchRoad road(tervix::testing::binDir() + "/TervixProxyExtension", kDownloadBytes);
    if (!road.whyNot().empty()) return state.SkipWithError(("skipped: " + road.whyNot()).c_str());
    testing::NamespacedNginx relay(road.ns(), road.folder("relay"), relayHttp(road.certificates()), relayStream());
    if (!relay.accepting(kAddress, {9443, 9444})) return state.SkipWithError("the nginx relays did not start");

    std::vector<Row> rows = {{"direct", BenchRoad::kOtherHost, 8443, -1},
                             {"stream_relay", BenchRoad::kOtherHost, 9443, relay.pid()},
                             {"tls_relay", BenchRoad::kOtherHost, 9444, relay.pid()},
                             {"intercepting", BenchRoad::kInterceptedHost, 443, road.extensionPid()},
                             {"passthrough", BenchRoad::kOtherHost, 443, road.extensionPid()}};
    for (auto _ : state) {
        for (int turn = 0; turn < kTurns; ++turn) {
            double directSpeed = 0;
            for (auto& row : rows) {
                const double cpuBefore = cpuOf(row.relay);
                const auto download = road.curl(row.host, row.port, "/big", {}, "%{speed_download} %{size_download}");
                if (download.size() == 2 && download[1] == static_cast<double>(kDownloadBytes)) {
                    row.cpuSeconds += cpuOf(row.relay) - cpuBefore;
                    row.megabytes += download[1] / 1e6;
                    if (row.relay <= 0) directSpeed = download[0];
                    if (directSpeed > 0) row.ratio.push_back(download[0] / directSpeed);
                }
                for (int post = 0; post < kPostsPerTurn; ++post) {
                    const auto timed =
                        road.curl(row.host, row.port, "/v1/chat/completions",
                                  {"-H", "Content-Type: application/json", "-d", kPrompt}, "%{time_starttransfer}");
                    if (timed.size() == 1) row.firstByte.push_back(timed[0]);
                }
            }
        }
    }
    const double directFirstByte = testing::median(rows[0].firstByte);
    state.counters["direct_ttfb_ms"] = directFirstByte * 1000;
    for (const auto& row : rows) {
        if (row.relay <= 0) continue;
        state.counters[row.name + "_throughput_ratio"] = testing::median(row.ratio);
        state.counters[row.name + "_added_ttfb_ms"] = (testing::median(row.firstByte) - directFirstByte) * 1000;
        state.counters[row.name + "_cpu_ms_per_mb"] = row.megabytes > 0 ? row.cpuSeconds * 1000 / row.megabytes : 0;
        state.counters[row.name + "_completed"] = static_cast<double>(row.ratio.size() + row.firstByte.size());
    }
}

// The first byte of a small POST on a new connection only, in more turns: the extension
// intercepting against the nginx relay that ends TLS and re-encrypts, each as added time over
// direct. "first_byte_ratio" is the extension's added time over the relay's; its goal is 1.2.
void BM_FirstByte(benchmark::State& state) {
    BenchRoad road(tervix::testing::binDir() + "/TervixProxyExtension");
    if (!road.whyNot().empty()) return state.SkipWithError(("skipped: " + road.whyNot()).c_str());
    testing::NamespacedNginx relay(road.ns(), road.folder("relay"), relayHttp(road.certificates()), relayStream());
    if (!relay.accepting(kAddress, {9443, 9444})) return state.SkipWithError("the nginx relays did not start");

    std::vector<Row> rows = {{"direct", BenchRoad::kOtherHost, 8443, -1},
                             {"tls_relay", BenchRoad::kOtherHost, 9444, relay.pid()},
                             {"intercepting", BenchRoad::kInterceptedHost, 443, road.extensionPid()}};
    for (auto _ : state) {
        for (int post = 0; post < kFirstBytePosts; ++post) {
            for (auto& row : rows) {
                const auto timed = road.curl(row.host, row.port, "/v1/chat/completions",
                                             {"-H", "Content-Type: application/json", "-d", kPrompt},
                                             "%{time_appconnect} %{time_starttransfer}");
                if (timed.size() != 2) continue;
                row.handshake.push_back(timed[0]);
                row.firstByte.push_back(timed[1]);
            }
        }
    }
    for (const auto& row : rows)
        state.counters[row.name + "_handshake_done_ms"] = testing::median(row.handshake) * 1000;
    const double direct = testing::median(rows[0].firstByte);
    const double relayAdded = testing::median(rows[1].firstByte) - direct;
    const double interceptingAdded = testing::median(rows[2].firstByte) - direct;
    state.counters["direct_ttfb_ms"] = direct * 1000;
    state.counters["tls_relay_added_ttfb_ms"] = relayAdded * 1000;
    state.counters["intercepting_added_ttfb_ms"] = interceptingAdded * 1000;
    testing::checkGoal(state, "first_byte_ratio", interceptingAdded / relayAdded, 1.2);
}

BENCHMARK(BM_ProxyRoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FirstByte)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tervix::testing::runBenchmarks(argc, argv);
}
