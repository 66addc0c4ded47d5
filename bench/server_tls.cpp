// Moving 64 MiB of plaintext from the server side to a client through ServerTLS and an
// in-memory flow double, against the same transfer between an OpenSSL server session and a
// client session joined directly by memory buffers. The client runs in the same process.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <future>
#include <mutex>
#include <string>

#include "Platform/TLS/PEMFiles.h"
#include "Platform/TLS/TLSHandles.h"
#include "Platform/TLS/TLSServerContext.h"
#include "ProxyExtension/ServerTLS.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

namespace {

using namespace tervix;
using platform::Bytes;
namespace tls = platform::tls;

constexpr size_t kVolume = 64u << 20;
constexpr size_t kChunk = 64u << 10;

struct Identity {
    testing::TempDir dir;
    bool ok = testing::makeTestCertificates(dir.path());
    ServerIdentity make() const {
        ServerIdentity identity;
        auto leaf = tls::readCertificates(dir / "leaf.pem");
        if (!leaf.empty()) identity.leaf = std::move(leaf.front());
        identity.key = tls::readPrivateKey(dir / "leaf.key");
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
    tls::SSLContextPtr context_;
    tls::SSLPtr ssl_;
    BIO* in_;
    BIO* out_;
    std::uint8_t buffer_[kChunk];
};

// The client's flow: what the terminator writes goes straight into the client session, and
// what the client answers is handed to the terminator's next read.
class MemoryFlow final : public ServerTLSFlow {
public:
    explicit MemoryFlow(MemoryClient& client) : client_(client) {}
    void readData(ReadCompletion completion) override {
        std::lock_guard lock(mutex_);
        if (!toServer_.empty()) {
            auto bytes = std::move(toServer_);
            toServer_.clear();
            return completion(std::move(bytes), std::nullopt);
        }
        pendingRead_ = std::move(completion);
    }
    void write(Bytes data, WriteCompletion completion) override {
        ReadCompletion read;
        Bytes reply;
        {
            std::lock_guard lock(mutex_);
            reply = client_.exchange(data.data(), data.size());
            if (!reply.empty() && pendingRead_)
                read = std::exchange(pendingRead_, nullptr);
            else
                toServer_.insert(toServer_.end(), reply.begin(), reply.end());
        }
        if (read) read(std::move(reply), std::nullopt);
        if (completion) completion(std::nullopt);
    }
    void closeReadWithError(std::optional<platform::NetworkError>) override {}
    void closeWriteWithError(std::optional<platform::NetworkError>) override {}

private:
    MemoryClient& client_;
    std::mutex mutex_;
    Bytes toServer_;
    ReadCompletion pendingRead_;
};

void BM_ServerTLS(benchmark::State& state) {
    if (!identity().ok) return state.SkipWithError("openssl could not make certificates");
    const Bytes chunk(kChunk, 'x');
    for (auto _ : state) {
        MemoryClient client;
        auto flow = std::make_shared<MemoryFlow>(client);
        auto hello = client.exchange(nullptr, 0);
        auto terminator =
            ServerTLS::make(flow, identity().make(), std::move(hello), platform::Logger("bench", "servertls"));
        std::promise<bool> ready;
        terminator->onHandshakeComplete = [&] { ready.set_value(true); };
        terminator->onClientRejected = [&] { ready.set_value(false); };
        terminator->startHandshake();
        if (!ready.get_future().get()) return state.SkipWithError("handshake rejected");
        terminator->readPlaintext([](std::optional<Bytes>) {});
        std::promise<void> sent;
        for (size_t offset = 0; offset < kVolume; offset += kChunk) {
            const bool last = offset + kChunk >= kVolume;
            terminator->sendPlaintext(chunk, [&, last](auto) {
                if (last) sent.set_value();
            });
        }
        sent.get_future().wait();
        if (client.received != kVolume) state.SkipWithError("plaintext lost");
        terminator->close();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVolume));
}

void BM_DirectSessions(benchmark::State& state) {
    if (!identity().ok) return state.SkipWithError("openssl could not make certificates");
    const Bytes chunk(kChunk, 'x');
    for (auto _ : state) {
        auto id = identity().make();
        tls::SSLPtr server(SSL_new(tls::serverContext()));
        SSL_use_certificate(server.get(), id.leaf.get());
        SSL_use_PrivateKey(server.get(), id.key.get());
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(server.get(), in, out);
        SSL_set_accept_state(server.get());
        MemoryClient client;
        auto toServer = client.exchange(nullptr, 0);
        auto carry = [&] {
            Bytes bytes(BIO_ctrl_pending(out));
            if (!bytes.empty()) BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
            return client.exchange(bytes.data(), bytes.size());
        };
        while (!client.ready() || !SSL_is_init_finished(server.get())) {
            BIO_write(in, toServer.data(), static_cast<int>(toServer.size()));
            (void)SSL_do_handshake(server.get());
            toServer = carry();
        }
        for (size_t offset = 0; offset < kVolume; offset += kChunk) {
            size_t written = 0;
            SSL_write_ex(server.get(), chunk.data(), chunk.size(), &written);
            (void)carry();
        }
        if (client.received != kVolume) state.SkipWithError("plaintext lost");
        ERR_clear_error();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVolume));
}

BENCHMARK(BM_DirectSessions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServerTLS)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
