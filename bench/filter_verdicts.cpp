// New flows per second through the content filter's packet queue against a plain nft accept at
// the same hook, in the same run, inside a private network namespace: new TCP connections (each
// sends a ClientHello and reads a one-byte answer), new UDP flows (a datagram from a new socket
// and its echo) and one established connection's throughput. Plain and filtered runs alternate;
// each "ratio" is the median over the rounds of filtered over plain. The same again with
// 100,000 blocked domains in policy.json. Prints the figures, and exits 1 when a ratio is under
// its goal (0.8 for new flows, 0.95 for the established one), or when new TCP connections fall
// more than 10 % behind new UDP flows: with no rule that could refuse a connection at its opening,
// each costs one trip through the queue, as a UDP flow does. Needs root; skipped otherwise.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/SavedConfigurationStore.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/BenchGoal.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/NamespacedPeers.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"

namespace {

using namespace tervix;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kTcpPort = 9443;
constexpr std::uint16_t kUdpPort = 9444;
constexpr std::uint16_t kBulkPort = 9445;
constexpr int kClients = 4;
constexpr int kRounds = 5;
constexpr auto kMeasure = std::chrono::milliseconds(1000);
constexpr double kNewFlowGoal = 0.8;
constexpr double kEstablishedGoal = 0.95;
constexpr double kTcpAgainstUdpGoal = 0.9;
constexpr int kLargeList = 100'000;

sockaddr_in address(std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(0x0a4d0001);  // 10.77.0.1
    return in;
}

// A TLS ClientHello record naming `host`, as a client's first bytes.
std::vector<std::uint8_t> clientHello(const std::string& host) {
    std::vector<std::uint8_t> body = {0x03, 0x03};
    body.insert(body.end(), 32, 0x42);
    body.insert(body.end(), {0x00, 0x00, 0x02, 0x13, 0x01, 0x01, 0x00});
    const size_t n = host.size();
    const std::vector<std::uint8_t> sni = {0x00,
                                           0x00,
                                           static_cast<std::uint8_t>((n + 5) >> 8),
                                           static_cast<std::uint8_t>(n + 5),
                                           static_cast<std::uint8_t>((n + 3) >> 8),
                                           static_cast<std::uint8_t>(n + 3),
                                           0x00,
                                           static_cast<std::uint8_t>(n >> 8),
                                           static_cast<std::uint8_t>(n)};
    body.push_back(static_cast<std::uint8_t>((sni.size() + n) >> 8));
    body.push_back(static_cast<std::uint8_t>(sni.size() + n));
    body.insert(body.end(), sni.begin(), sni.end());
    body.insert(body.end(), host.begin(), host.end());
    const std::uint8_t header[] = {0x16,
                                   0x03,
                                   0x01,
                                   static_cast<std::uint8_t>((body.size() + 4) >> 8),
                                   static_cast<std::uint8_t>(body.size() + 4),
                                   0x01,
                                   0x00,
                                   static_cast<std::uint8_t>(body.size() >> 8),
                                   static_cast<std::uint8_t>(body.size())};
    body.insert(body.begin(), std::begin(header), std::end(header));
    return body;
}

UniqueFd listening(int type, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto at = address(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return {};
    if (type == SOCK_STREAM && ::listen(fd.get(), 4096) != 0) return {};
    return fd;
}

// The peers inside the namespace: TCP answers one byte and closes, UDP echoes, bulk discards.
class Servers {
public:
    explicit Servers(const testing::NetNamespace& ns) {
        std::atomic<int> ready{0};
        threads_.push_back(ns.thread([&] {
            tcp_ = listening(SOCK_STREAM, kTcpPort);
            udp_ = listening(SOCK_DGRAM, kUdpPort);
            bulk_ = listening(SOCK_STREAM, kBulkPort);
            ++ready;
        }));
        threads_.back().join();
        threads_.clear();
        for (int i = 0; i < kClients; ++i) {
            threads_.push_back(std::thread([this] {
                std::uint8_t buffer[4096];
                while (!stopping_) {
                    UniqueFd connection(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                    if (!connection) continue;
                    if (::recv(connection.get(), buffer, sizeof buffer, 0) > 0) {
                        (void)::send(connection.get(), "k", 1, MSG_NOSIGNAL);
                    }
                }
            }));
            threads_.push_back(std::thread([this] {
                std::uint8_t buffer[2048];
                while (!stopping_) {
                    sockaddr_in from{};
                    socklen_t length = sizeof from;
                    const ssize_t n =
                        ::recvfrom(udp_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                    if (n > 0) {
                        (void)::sendto(udp_.get(), buffer, static_cast<size_t>(n), 0,
                                       reinterpret_cast<sockaddr*>(&from), length);
                    }
                }
            }));
        }
        threads_.push_back(std::thread([this] {
            std::vector<std::uint8_t> buffer(1 << 16);
            while (!stopping_) {
                UniqueFd connection(::accept4(bulk_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                while (connection && ::recv(connection.get(), buffer.data(), buffer.size(), 0) > 0) {
                }
            }
        }));
    }
    ~Servers() {
        stopping_ = true;
        for (auto& fd : {tcp_.get(), udp_.get(), bulk_.get()})
            ::shutdown(fd, SHUT_RDWR);
        for (auto& thread : threads_)
            thread.join();
    }
    [[nodiscard]] bool ready() const { return tcp_ && udp_ && bulk_; }

private:
    std::atomic<bool> stopping_{false};
    UniqueFd tcp_;
    UniqueFd udp_;
    UniqueFd bulk_;
    std::vector<std::thread> threads_;
};

bool tcpFlow(const std::vector<std::uint8_t>& hello) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto at = address(kTcpPort);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return false;
    // Closed with a reset, so a long run leaves no TIME_WAIT behind to run out of ports.
    const linger now{1, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    if (::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return false;
    char answer = 0;
    return ::recv(fd.get(), &answer, 1, 0) == 1;
}

// Each UDP flow leaves from an address of its own in 10.78.0.0/16 (all local in the namespace),
// and the namespace forgets a UDP flow 1 s after its last datagram, so no flow meets the
// connection-tracking entry of an earlier one on the same ends: every one is new.
bool udpFlow(const std::vector<std::uint8_t>& datagram) {
    static std::atomic<std::uint32_t> next{0};
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x0a4e0000 | (next++ & 0xffff));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) return false;
    const timeval wait{1, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto at = address(kUdpPort);
    if (::sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at) <
        0) {
        return false;
    }
    std::uint8_t echo[2048];
    return ::recv(fd.get(), echo, sizeof echo, 0) > 0;
}

// Flows per second that `clients` threads complete in the namespace.
double flowsPerSecond(const testing::NetNamespace& ns, const std::function<bool()>& flow) {
    std::atomic<long> done{0};
    const auto until = Clock::now() + kMeasure;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(ns.thread([&] {
            while (Clock::now() < until) {
                if (flow()) ++done;
            }
        }));
    }
    for (auto& client : clients)
        client.join();
    return static_cast<double>(done) / std::chrono::duration<double>(kMeasure).count();
}

// Mebibytes per second that one connection, opened before, carries.
double established(const testing::NetNamespace& ns) {
    double rate = 0;
    ns.thread([&] {
          UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
          const auto at = address(kBulkPort);
          if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return;
          std::vector<std::uint8_t> chunk(1 << 16, 0x55);
          (void)::send(fd.get(), chunk.data(), 1, MSG_NOSIGNAL);  // the first byte is the flow's verdict
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          long long sent = 0;
          const auto start = Clock::now();
          while (Clock::now() - start < kMeasure) {
              const ssize_t n = ::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
              if (n <= 0) return;
              sent += n;
          }
          rate = static_cast<double>(sent) / (1 << 20) / std::chrono::duration<double>(Clock::now() - start).count();
      }).join();
    return rate;
}

struct Figures {
    double tcp = 0;
    double udp = 0;
    double bulk = 0;
    double tcpQueued = 0;  // packets queued to the filter per flow
    double udpQueued = 0;
};

Figures measure(const testing::NetNamespace& ns) {
    const auto hello = clientHello("bench.example.test");
    Figures figures;
    const double before = static_cast<double>(testing::packetsQueued(ns));
    figures.tcp = flowsPerSecond(ns, [&] { return tcpFlow(hello); });
    const double afterTcp = static_cast<double>(testing::packetsQueued(ns));
    figures.udp = flowsPerSecond(ns, [&] { return udpFlow(hello); });
    const double seconds = std::chrono::duration<double>(kMeasure).count();
    figures.tcpQueued = (afterTcp - before) / (figures.tcp * seconds);
    figures.udpQueued = (static_cast<double>(testing::packetsQueued(ns)) - afterTcp) / (figures.udp * seconds);
    figures.bulk = established(ns);
    return figures;
}

// The unfiltered road: the same hook, one rule that accepts.
bool plainAccept(const testing::NetNamespace& ns, bool on) {
    if (!on) return ns.run({"nft", "delete", "table", "inet", "bench_plain"}).exitCode == 0;
    return ns.run({"nft",
                   "add table inet bench_plain; add chain inet bench_plain out { type filter hook output "
                   "priority -160; policy accept; }; add rule inet bench_plain out ct direction original "
                   "meta l4proto { tcp, udp } accept"})
               .exitCode == 0;
}

class Filter {
public:
    Filter(const testing::NetNamespace& ns, const testing::Sandbox& sandbox) : sandbox_(sandbox) {
        const auto before = started();
        extension_ = std::make_unique<testing::NamespacedExtension>(ns, testing::binDir() + "/TervixFilterExtension",
                                                                    sandbox.childEnvironment());
        for (int i = 0; i < 1000 && started() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ok_ = started() > before;
    }
    // Stopped as the service supervisor stops it: its rules go with it.
    ~Filter() { (void)extension_->signal(SIGTERM); }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] size_t lines(const std::string& text) const {
        const auto log = testing::readFile(platform::logStoreFile(::geteuid()));
        size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

private:
    [[nodiscard]] size_t started() const { return lines("Tervix filter started"); }

    const testing::Sandbox& sandbox_;
    std::unique_ptr<testing::NamespacedExtension> extension_;
    bool ok_ = false;
};

struct Ratios {
    double tcp = 0;
    double udp = 0;
    double bulk = 0;
    Figures filtered;  // the median filtered figures
};

// Plain and filtered rounds, alternating; the median ratio of each kind.
Ratios compare(const testing::NetNamespace& ns, const testing::Sandbox& sandbox, const char* label) {
    std::vector<double> tcp, udp, bulk, filteredTcp, filteredUdp, filteredBulk;
    for (int round = 0; round < kRounds; ++round) {
        if (!plainAccept(ns, true)) return {};
        const auto plain = measure(ns);
        (void)plainAccept(ns, false);
        Filter filter(ns, sandbox);
        if (!filter.ok()) return {};
        const auto filtered = measure(ns);
        std::printf(
            "%s round %d: new TCP/s plain %.0f filtered %.0f; new UDP/s plain %.0f filtered %.0f; "
            "established MiB/s plain %.0f filtered %.0f; packets queued per new flow TCP %.1f UDP %.1f\n",
            label, round + 1, plain.tcp, filtered.tcp, plain.udp, filtered.udp, plain.bulk, filtered.bulk,
            filtered.tcpQueued, filtered.udpQueued);
        filteredTcp.push_back(filtered.tcp);
        filteredUdp.push_back(filtered.udp);
        filteredBulk.push_back(filtered.bulk);
        tcp.push_back(filtered.tcp / plain.tcp);
        udp.push_back(filtered.udp / plain.udp);
        bulk.push_back(filtered.bulk / plain.bulk);
    }
    return {testing::median(tcp),
            testing::median(udp),
            testing::median(bulk),
            {testing::median(filteredTcp), testing::median(filteredUdp), testing::median(filteredBulk)}};
}

bool report(const char* label, const Ratios& ratios) {
    std::printf("%s ratio new_tcp=%.2f new_udp=%.2f established=%.2f (goals %.2f, %.2f, %.2f)\n", label, ratios.tcp,
                ratios.udp, ratios.bulk, kNewFlowGoal, kNewFlowGoal, kEstablishedGoal);
    const double tcpAgainstUdp = ratios.tcp / ratios.udp;
    std::printf("%s new_tcp against new_udp ratio=%.2f (goal %.2f)\n", label, tcpAgainstUdp, kTcpAgainstUdpGoal);
    return ratios.tcp >= kNewFlowGoal && ratios.udp >= kNewFlowGoal && ratios.bulk >= kEstablishedGoal &&
           tcpAgainstUdp >= kTcpAgainstUdpGoal;
}

}  // namespace

int main() {
    std::string whyNot;
    auto ns = testing::NetNamespace::create(whyNot);
    if (!ns) {
        std::printf("skipped: %s\n", whyNot.c_str());
        return 0;
    }
    testing::Sandbox sandbox;
    for (const char* folder : {"/Library/Preferences/dev.tervix.networkextension", "/private/tmp/dev.tervix.setup"}) {
        const auto path = sandbox.hostPath(folder);
        std::filesystem::create_directories(path);
        ::chmod(path.c_str(), 0755);
    }
    const platform::SavedConfigurationStore store(sandbox.hostPath("/Library/Preferences/dev.tervix.networkextension"));
    if (!store.saveContentFilter({"dev.tervix.setup.flowmonitor", true, true})) {
        std::printf("the content-filter configuration could not be saved\n");
        return 1;
    }
    if (ns->run({"ip", "route", "add", "local", "10.78.0.0/16", "dev", "lo"}).exitCode != 0 ||
        ns->run({"sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=1"}).exitCode != 0) {
        std::printf("the namespace's addresses or connection tracking could not be set up\n");
        return 1;
    }
    Servers servers(*ns);
    if (!servers.ready()) {
        std::printf("the namespace's servers did not start\n");
        return 1;
    }
    const auto policy = sandbox.hostPath("/private/tmp/dev.tervix.setup/policy.json");
    testing::writeFile(policy, R"({"block_domains":["blocked.example.test"]})");
    const auto shortList = compare(*ns, sandbox, "short list");
    bool met = report("short list", shortList);

    std::string domains;
    for (int i = 0; i < kLargeList; ++i)
        domains += (i ? ",\"" : "\"") + ("blocked-" + std::to_string(i) + ".example.test") + "\"";
    testing::writeFile(policy, R"({"block_domains":[)" + domains + "]}");
    const auto longList = compare(*ns, sandbox, "100,000 blocked domains");
    met = report("100,000 blocked domains", longList) && met;
    // The long list must cost nothing the short one does not.
    const double tcpKept = longList.filtered.tcp / shortList.filtered.tcp;
    const double udpKept = longList.filtered.udp / shortList.filtered.udp;
    std::printf("100,000 against 1 blocked domain ratio new_tcp=%.2f new_udp=%.2f (goal %.2f)\n", tcpKept, udpKept,
                kNewFlowGoal);
    met = met && tcpKept >= kNewFlowGoal && udpKept >= kNewFlowGoal;
    return met ? 0 : 1;
}
