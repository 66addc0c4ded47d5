// A 64 MiB HTTP/1.1 answer through an intercepted flow (in-process driver, local TLS
// upstream, an OpenSSL client in the process trusting the device authority), against a
// TLS-terminating relay that does no parsing: OpenSSL ends the client's TLS with the same
// leaf, dials the same upstream with its own verified TLS and copies the plaintext. Both run
// in turns in the same run; "ratio" is the median over the pairs of the intercepted flow's
// throughput over the plain relay's. Every wait is bounded, so the run ends by itself.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/NetworkExtension/testing/InProcessDriver.h"
#include "Platform/Paths/Paths.h"
#include "Platform/TLS/OpenSsl.h"
#include "Platform/TLS/TlsIdentity.h"
#include "ProxyExtension/CA/TervixCA.h"
#include "ProxyExtension/Capture/CaptureQueue.h"
#include "ProxyExtension/Flows/MITMFlow.h"
#include "tests/support/BlockingTlsClient.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsUpstream.h"
#include "tests/support/UpstreamCertificates.h"

namespace {

using namespace tervix;
using namespace std::chrono_literals;
using platform::Bytes;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "api.openai.com";
constexpr size_t kVolume = 64u << 20;
constexpr size_t kPiece = 64u << 10;
constexpr timeval kPatience{30, 0};

std::optional<DeviceEnrollment::Enrolled> noEnrolment(const platform::Logger&) {
    return std::nullopt;
}

// A streamed answer of kVolume body bytes that ends with the stream's end marker.
std::string makeAnswer() {
    const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"hello \"}}]}\n\n";
    const std::string done = "data: [DONE]\n\n";
    std::string body;
    body.reserve(kVolume);
    while (body.size() + event.size() + done.size() <= kVolume)
        body += event;
    body.append(kVolume - body.size() - done.size(), '\n');
    body += done;
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

const std::string kRequestBody = R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hello"}]})";
const std::string kRequest =
    "POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com\r\n"
    "Accept-Encoding: gzip, deflate, br\r\nContent-Type: application/json\r\n"
    "Content-Length: " +
    std::to_string(kRequestBody.size()) + "\r\n\r\n" + kRequestBody;

// Records are only counted.
class CountingSink final : public CaptureQueueSink {
public:
    void enqueue(platform::json::Value) override { ++captures; }
    void enqueueFlow(platform::json::Value) override {}
    std::atomic<int> captures{0};
};

void limitWaits(int fd) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kPatience, sizeof kPatience);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kPatience, sizeof kPatience);
}

// Everything one run shares: the sandboxed authority, the upstream and its answer.
struct World {
    testing::Sandbox sandbox;
    testing::TempDir dir;
    TervixCA ca{noEnrolment, platform::systemClock()};
    testing::UpstreamCertificates upstreamCerts;
    std::string answer = makeAnswer();
    std::unique_ptr<testing::TlsUpstream> upstream;
    CountingSink sink;
    CaptureQueue capture{sink, platform::systemClock()};
    bool ok = false;

    World() {
        if (ca.ensureCA()) return;
        upstreamCerts = testing::makeUpstreamCertificates(dir.path(), {std::string("DNS:") + kHost});
        if (upstreamCerts.caPath.empty()) return;
        ::setenv("SSL_CERT_FILE", upstreamCerts.caPath.c_str(), 1);
        upstream = std::make_unique<testing::TlsUpstream>(upstreamCerts, [this](testing::TlsPeer& peer) {
            auto head = peer.readHead();
            const auto at = head.find("Content-Length: ");
            if (at == std::string::npos) return;
            peer.read(std::stoul(head.substr(at + 16)));
            for (size_t offset = 0; offset < answer.size(); offset += kPiece) {
                if (!peer.write(std::string_view(answer).substr(offset, kPiece))) return;
            }
        });
        ok = upstream->listening();
    }
    [[nodiscard]] std::string trustFile() const { return platform::paths::hostPath(TervixCA::caPemPath); }
};

World& world() {
    static World made;
    return made;
}

// The application sends the request and reads the whole answer: the seconds it took, or an
// error text.
std::variant<double, std::string> fetch(testing::BlockingTlsClient& app, size_t answerSize) {
    const auto start = Clock::now();
    if (!app.send(kRequest)) return "request not sent";
    std::vector<char> buffer(kPiece);
    size_t total = 0;
    while (total < answerSize) {
        const size_t got = app.readSome(buffer);
        if (got == 0) break;
        total += got;
    }
    if (total != answerSize) return "answer cut short";
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for the answer through the intercepted flow, or an error text.
std::variant<double, std::string> throughMITMFlow(World& w) {
    auto made = platform::InProcessDriver::makeTCPFlow(
        platform::NWHostEndpoint{"127.0.0.1", std::to_string(w.upstream->port())}, std::nullopt);
    std::promise<void> opened;
    made.flow->open([&](auto) { opened.set_value(); });
    opened.get_future().wait();
    limitWaits(made.client.get());
    testing::BlockingTlsClient app(made.client.get(), w.trustFile(), kHost);
    auto handshake = std::async(std::launch::async, [&] { return app.handshake(); });
    auto first = std::make_shared<std::promise<Bytes>>();
    made.flow->readData([first](std::optional<Bytes> data, auto) { first->set_value(data.value_or(Bytes{})); });
    auto hello = first->get_future();
    if (hello.wait_for(30s) != std::future_status::ready) return "no client hello";
    auto outcome = std::make_shared<std::promise<MITMFlow::Outcome>>();
    auto ended = outcome->get_future();
    auto flow = MITMFlow::make(made.flow, kHost, std::to_string(w.upstream->port()), hello.get(), w.ca, "bench",
                               "OpenAI", w.capture, platform::Logger("bench", "proxy"));
    flow->start([outcome](MITMFlow::Outcome result) { outcome->set_value(result); });
    flow.reset();
    if (!handshake.get()) return "the client refused the leaf";
    auto fetched = fetch(app, w.answer.size());
    ::shutdown(made.client.get(), SHUT_RDWR);
    if (ended.wait_for(30s) != std::future_status::ready) return "the intercepted flow did not end";
    return fetched;
}

// Copies what one side has for the other: plaintext already decrypted first, then whatever
// the socket that poll found readable brings. False once a side has ended.
bool copyOne(SSL* from, SSL* to, std::vector<char>& buffer) {
    size_t got = 0;
    if (SSL_read_ex(from, buffer.data(), buffer.size(), &got) != 1) return false;
    size_t written = 0;
    return SSL_write_ex(to, buffer.data(), got, &written) == 1;
}

// The baseline: TLS ended with the same leaf, our own verified TLS to the upstream and the
// plaintext copied both ways on one thread, unparsed.
void plainRelay(UniqueFd clientSide, const platform::ssl::TlsIdentity& leaf, const std::string& upstreamCa,
                std::uint16_t port) {
    limitWaits(clientSide.get());
    platform::ssl::Context serverContext(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_options(serverContext.get(), SSL_OP_NO_TICKET);
    if (!platform::ssl::useTlsIdentity(serverContext.get(), leaf)) return;
    platform::ssl::Connection client(SSL_new(serverContext.get()));
    SSL_set_fd(client.get(), clientSide.get());
    if (SSL_accept(client.get()) != 1) return;

    auto upstreamSide = testing::dialLoopback(port);
    if (!upstreamSide) return;
    limitWaits(upstreamSide.get());
    platform::ssl::Context clientContext(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_load_verify_locations(clientContext.get(), upstreamCa.c_str(), nullptr);
    SSL_CTX_set_verify(clientContext.get(), SSL_VERIFY_PEER, nullptr);
    platform::ssl::Connection upstream(SSL_new(clientContext.get()));
    SSL_set_fd(upstream.get(), upstreamSide.get());
    SSL_set_tlsext_host_name(upstream.get(), kHost);
    SSL_set1_host(upstream.get(), kHost);
    if (SSL_connect(upstream.get()) != 1) return;

    std::vector<char> buffer(kPiece);
    for (bool open = true; open;) {
        pollfd ready[2] = {{clientSide.get(), POLLIN, 0}, {upstreamSide.get(), POLLIN, 0}};
        const bool buffered = SSL_pending(client.get()) > 0 || SSL_pending(upstream.get()) > 0;
        if (!buffered && ::poll(ready, 2, 30000) <= 0) break;
        if (SSL_pending(client.get()) > 0 || ready[0].revents != 0)
            open = copyOne(client.get(), upstream.get(), buffer);
        if (open && (SSL_pending(upstream.get()) > 0 || ready[1].revents != 0))
            open = copyOne(upstream.get(), client.get(), buffer);
    }
    (void)SSL_shutdown(client.get());
}

// Seconds for the answer through the plain relay, or an error text.
std::variant<double, std::string> throughPlainRelay(World& w) {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "no socket pair";
    UniqueFd appSide(pair[0]);
    UniqueFd relaySide(pair[1]);
    auto identity = w.ca.secIdentity(kHost);
    if (!identity) return "no leaf";
    std::thread relay(plainRelay, std::move(relaySide), std::cref(**identity), w.upstreamCerts.caPath,
                      w.upstream->port());
    limitWaits(appSide.get());
    testing::BlockingTlsClient app(appSide.get(), w.trustFile(), kHost);
    std::variant<double, std::string> fetched = "the client refused the leaf";
    if (app.handshake()) fetched = fetch(app, w.answer.size());
    ::shutdown(appSide.get(), SHUT_RDWR);
    relay.join();
    return fetched;
}

void BM_MITMRelay(benchmark::State& state) {
    auto& w = world();
    if (!w.ok) return state.SkipWithError("the authority or the upstream could not be set up");
    double plain = 0;
    double intercepted = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        auto viaPlain = throughPlainRelay(w);
        auto viaMITM = throughMITMFlow(w);
        for (const auto* failed : {std::get_if<std::string>(&viaPlain), std::get_if<std::string>(&viaMITM)}) {
            if (failed) return state.SkipWithError(failed->c_str());
        }
        plain += std::get<double>(viaPlain);
        intercepted += std::get<double>(viaMITM);
        ratios.push_back(std::get<double>(viaPlain) / std::get<double>(viaMITM));
        state.SetIterationTime(std::get<double>(viaMITM));
    }
    const double mebibytes = static_cast<double>(state.iterations()) * static_cast<double>(kVolume) / (1 << 20);
    state.counters["mitm_MiB/s"] = mebibytes / intercepted;
    state.counters["plain_MiB/s"] = mebibytes / plain;
    // Each pair ran close together, so a burst of other load moves one pair, not the answer.
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    state.counters["ratio"] = ratios[ratios.size() / 2];
}

BENCHMARK(BM_MITMRelay)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
