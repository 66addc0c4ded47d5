// Moving 64 MiB of plaintext from the server side to a client through ServerTLS and an
// in-memory flow double, against the same transfer between an OpenSSL server session and a
// client session joined directly by memory buffers, measured in turns in the same run. The
// client runs in the same process. Counters: "ratio" is the median over the pairs of the
// terminator's throughput over the direct sessions'. Every wait is bounded, so a stuck
// terminator ends the run with an error.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <semaphore>
#include <string>
#include <variant>
#include <vector>

#include "Platform/TLS/OpenSsl.h"
#include "Platform/TLS/PEMFiles.h"
#include "Platform/TLS/TLSServerContext.h"
#include "ProxyExtension/Flows/ServerTLS.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

namespace {

using namespace tervix;
using namespace std::chrono_literals;
using platform::Bytes;
namespace ssl = platform::ssl;
using Clock = std::chrono::steady_clock;

constexpr size_t kVolume = 64u << 20;
constexpr size_t kChunk = 64u << 10;
constexpr auto kPatience = 30s;
// Sends in flight at once. One, as the intercepted flow sends: it takes the next chunk from the
// server only once the previous send has completed. The sender never floods the terminator
// with the whole volume.
constexpr int kWindow = 1;

struct Identity {
    testing::TempDir dir;
    bool ok = testing::makeTestCertificates(dir.path());
    ServerIdentity make() const {
        ServerIdentity identity;
        auto leaf = ssl::readCertificates(dir / "leaf.pem");
        if (!leaf.empty()) identity.leaf = std::move(leaf.front());
        identity.key = ssl::readPrivateKey(dir / "leaf.key");
        return identity;
    }
};

const Identity& identity() {
    static const Identity made;
    return made;
}

// A client session over memory buffers; counts the plaintext it decrypts.
class MemoryClient {
public:
    MemoryClient() : context_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(context_.get())) {
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in_, -1);
        SSL_set_bio(ssl_.get(), in_, out_);
        SSL_set_connect_state(ssl_.get());
        SSL_set_tlsext_host_name(ssl_.get(), "api.example.test");
    }
    // Feeds the server's bytes; returns what the client has to send back.
    Bytes exchange(const std::uint8_t* data, size_t size) {
        ERR_clear_error();
        if (size > 0) BIO_write(in_, data, static_cast<int>(size));
        if (!SSL_is_init_finished(ssl_.get())) (void)SSL_do_handshake(ssl_.get());
        if (SSL_is_init_finished(ssl_.get())) {
            size_t got = 0;
            while (SSL_read_ex(ssl_.get(), buffer_, sizeof buffer_, &got) == 1)
                received += got;
        }
        ERR_clear_error();
        Bytes reply(BIO_ctrl_pending(out_));
        if (!reply.empty()) BIO_read(out_, reply.data(), static_cast<int>(reply.size()));
        return reply;
    }
    [[nodiscard]] bool ready() const { return SSL_is_init_finished(ssl_.get()) == 1; }
    size_t received = 0;

private:
    ssl::Context context_;
    ssl::Connection ssl_;
    BIO* in_;
    BIO* out_;
    std::uint8_t buffer_[kChunk];
};

// The client's flow: what the terminator writes goes straight into the client session, and
// what the client answers is handed to the terminator's next read. The flow owns the client,
// so work the terminator still has queued never reaches a client that is gone; closing the
// read side ends a pending read, which lets the terminator go.
class MemoryFlow final : public ServerTLSFlow {
public:
    explicit MemoryFlow(std::shared_ptr<MemoryClient> client) : client_(std::move(client)) {}
    void readData(ReadCompletion completion) override {
        Bytes bytes;
        {
            std::lock_guard lock(mutex_);
            if (readClosed_) return completion(std::nullopt, platform::NetworkError::fromErrno(ECANCELED));
            if (toServer_.empty()) {
                pendingRead_ = std::move(completion);
                return;
            }
            bytes.swap(toServer_);
        }
        completion(std::move(bytes), std::nullopt);
    }
    void write(Bytes data, WriteCompletion completion) override {
        ReadCompletion read;
        Bytes reply;
        {
            std::lock_guard lock(mutex_);
            reply = client_->exchange(data.data(), data.size());
            if (!reply.empty() && pendingRead_)
                read = std::exchange(pendingRead_, nullptr);
            else
                toServer_.insert(toServer_.end(), reply.begin(), reply.end());
        }
        if (read) read(std::move(reply), std::nullopt);
        if (completion) completion(std::nullopt);
    }
    void closeReadWithError(std::optional<platform::NetworkError>) override {
        ReadCompletion read;
        {
            std::lock_guard lock(mutex_);
            readClosed_ = true;
            read = std::exchange(pendingRead_, nullptr);
        }
        if (read) read(std::nullopt, platform::NetworkError::fromErrno(ECANCELED));
    }
    void closeWriteWithError(std::optional<platform::NetworkError>) override { closed_.set_value(); }
    [[nodiscard]] std::future<void> closed() { return closed_.get_future(); }

private:
    std::shared_ptr<MemoryClient> client_;
    std::mutex mutex_;
    Bytes toServer_;
    ReadCompletion pendingRead_;
    bool readClosed_ = false;
    std::promise<void> closed_;
};

double seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// Seconds for the whole volume through the terminator, or an error text.
std::variant<double, std::string> throughTerminator(const Bytes& chunk) {
    auto client = std::make_shared<MemoryClient>();
    auto flow = std::make_shared<MemoryFlow>(client);
    auto closed = flow->closed();
    auto hello = client->exchange(nullptr, 0);
    auto terminator =
        ServerTLS::make(flow, identity().make(), std::move(hello), platform::Logger("bench", "servertls"));
    auto ready = std::make_shared<std::promise<bool>>();
    terminator->onHandshakeComplete = [ready] { ready->set_value(true); };
    terminator->onClientRejected = [ready] { ready->set_value(false); };
    terminator->startHandshake();
    auto handshook = ready->get_future();
    if (handshook.wait_for(kPatience) != std::future_status::ready || !handshook.get()) return "handshake failed";
    terminator->readPlaintext([](std::optional<Bytes>) {});
    // Shared with the completions, which may outlive a run that gave up.
    auto window = std::make_shared<std::counting_semaphore<kWindow>>(kWindow);
    const auto start = Clock::now();
    for (size_t offset = 0; offset < kVolume; offset += kChunk) {
        if (!window->try_acquire_for(kPatience)) return "the terminator stopped sending";
        terminator->sendPlaintext(chunk, [window](auto) { window->release(); });
    }
    for (int slot = 0; slot < kWindow; ++slot) {
        if (!window->try_acquire_for(kPatience)) return "the terminator stopped sending";
    }
    const auto elapsed = Clock::now() - start;
    terminator->close();
    if (closed.wait_for(kPatience) != std::future_status::ready) return "the terminator did not close";
    if (client->received != kVolume) return "plaintext lost";
    return seconds(elapsed);
}

// Seconds for the whole volume between two sessions joined directly, or an error text.
std::variant<double, std::string> betweenSessions(const Bytes& chunk) {
    auto id = identity().make();
    const ssl::Context context = ssl::serverContextFor(id.leaf.get(), id.key.get(), {});
    ssl::Connection server(SSL_new(context.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(server.get(), in, out);
    SSL_set_accept_state(server.get());
    MemoryClient client;
    auto toServer = client.exchange(nullptr, 0);
    auto carry = [&] {
        Bytes bytes(BIO_ctrl_pending(out));
        if (!bytes.empty()) BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
        return client.exchange(bytes.data(), bytes.size());
    };
    for (int round = 0; round < 8 && (!client.ready() || !SSL_is_init_finished(server.get())); ++round) {
        BIO_write(in, toServer.data(), static_cast<int>(toServer.size()));
        (void)SSL_do_handshake(server.get());
        toServer = carry();
    }
    if (!client.ready() || !SSL_is_init_finished(server.get())) return "handshake failed";
    const auto start = Clock::now();
    for (size_t offset = 0; offset < kVolume; offset += kChunk) {
        size_t written = 0;
        SSL_write_ex(server.get(), chunk.data(), chunk.size(), &written);
        (void)carry();
    }
    const auto elapsed = Clock::now() - start;
    ERR_clear_error();
    if (client.received != kVolume) return "plaintext lost";
    return seconds(elapsed);
}

// Both transfers in turns, so load on the machine falls on both alike.
void BM_ServerTLS(benchmark::State& state) {
    if (!identity().ok) return state.SkipWithError("openssl could not make certificates");
    const Bytes chunk(kChunk, 'x');
    double direct = 0;
    double terminator = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        auto viaDirect = betweenSessions(chunk);
        auto viaTerminator = throughTerminator(chunk);
        for (const auto* failed : {std::get_if<std::string>(&viaDirect), std::get_if<std::string>(&viaTerminator)}) {
            if (failed) return state.SkipWithError(failed->c_str());
        }
        direct += std::get<double>(viaDirect);
        terminator += std::get<double>(viaTerminator);
        ratios.push_back(std::get<double>(viaDirect) / std::get<double>(viaTerminator));
        state.SetIterationTime(std::get<double>(viaTerminator));
    }
    const double mebibytes = static_cast<double>(state.iterations()) * static_cast<double>(kVolume) / (1 << 20);
    state.counters["terminator_MiB/s"] = mebibytes / terminator;
    state.counters["direct_MiB/s"] = mebibytes / direct;
    // The median of the pairs: each pair ran close together, so a burst of other load on the
    // machine moves one pair, not the answer.
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    state.counters["ratio"] = ratios[ratios.size() / 2];
}

BENCHMARK(BM_ServerTLS)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
