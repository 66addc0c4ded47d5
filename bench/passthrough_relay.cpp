// Throughput of the passthrough relay against a plain two-thread copy relay with blocking
// 64 KiB reads and writes, both over loopback with the same amount in each direction, in turns
// in the same run; prints the median "ratio" of the passthrough's throughput to the plain relay's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/NetworkExtension/testing/InProcessDriver.h"
#include "ProxyExtension/Flows/PassthroughFlow.h"
#include "tests/support/LoopbackSocket.h"

namespace {

using tervix::platform::UniqueFd;

constexpr size_t kVolume = 256u << 20;
constexpr size_t kChunk = 64u << 10;

struct Listener {
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;
    Listener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length);
        ::listen(fd.get(), 4);
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    UniqueFd accept() const { return UniqueFd(::accept(fd.get(), nullptr, nullptr)); }
};

void sendVolume(int fd) {
    std::vector<char> chunk(kChunk, 'x');
    for (size_t sent = 0; sent < kVolume;) {
        const ssize_t n = ::send(fd, chunk.data(), std::min(kChunk, kVolume - sent), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

size_t drain(int fd) {
    std::vector<char> buffer(kChunk);
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
        total += static_cast<size_t>(n);
    return total;
}

// Both ends send the volume and read everything that comes back.
void exchange(int client, int server) {
    auto clientGot = std::async(std::launch::async, drain, client);
    auto serverGot = std::async(std::launch::async, drain, server);
    std::thread a(sendVolume, client);
    std::thread b(sendVolume, server);
    a.join();
    b.join();
    if (clientGot.get() != kVolume || serverGot.get() != kVolume) std::abort();
}

void copyOneWay(int from, int to) {
    std::vector<char> buffer(kChunk);
    for (ssize_t n; (n = ::read(from, buffer.data(), buffer.size())) > 0;) {
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(to, buffer.data() + off, static_cast<size_t>(n - off));
            if (w <= 0) return;
            off += w;
        }
    }
    ::shutdown(to, SHUT_WR);
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double throughPlainCopyRelay() {
    Listener server;
    Listener relay;
    auto client = tervix::testing::dialLoopback(relay.port);
    auto relayClient = relay.accept();
    auto relayUpstream = tervix::testing::dialLoopback(server.port);
    auto serverSide = server.accept();
    const auto start = Clock::now();
    std::thread up(copyOneWay, relayClient.get(), relayUpstream.get());
    std::thread down(copyOneWay, relayUpstream.get(), relayClient.get());
    exchange(client.get(), serverSide.get());
    up.join();
    down.join();
    return secondsSince(start);
}

double throughPassthroughFlow() {
    Listener server;
    auto made = tervix::platform::InProcessDriver::makeTCPFlow(
        tervix::platform::NWHostEndpoint{"127.0.0.1", std::to_string(server.port)}, std::nullopt);
    made.flow->open([](auto) {});
    const auto start = Clock::now();
    tervix::PassthroughFlow::make(made.flow, "bench", std::to_string(server.port), {})->start();
    made.flow.reset();
    auto serverSide = server.accept();
    exchange(made.client.get(), serverSide.get());
    return secondsSince(start);
}

// The two relays take turns, so a burst of other load on the machine moves one pair, not the
// answer: "ratio" is the median over the pairs of the passthrough's throughput over the plain
// relay's (goal: close to 1).
void BM_PassthroughAgainstPlainCopy(benchmark::State& state) {
    double plain = 0;
    double passthrough = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        const double viaPlain = throughPlainCopyRelay();
        const double viaPassthrough = throughPassthroughFlow();
        plain += viaPlain;
        passthrough += viaPassthrough;
        ratios.push_back(viaPlain / viaPassthrough);
        state.SetIterationTime(viaPassthrough);
    }
    const double mebibytes = static_cast<double>(state.iterations()) * 2 * static_cast<double>(kVolume) / (1 << 20);
    state.counters["passthrough_MiB/s"] = mebibytes / passthrough;
    state.counters["plain_MiB/s"] = mebibytes / plain;
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    state.counters["ratio"] = ratios[ratios.size() / 2];
}

BENCHMARK(BM_PassthroughAgainstPlainCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
