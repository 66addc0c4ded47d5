#include "ProxyExtension/Flows/ServerTLS.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/NetworkExtension/testing/InProcessDriver.h"
#include "Platform/TLS/PEMFiles.h"
#include "tests/ProxyExtension/LoopbackPeer.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

namespace tervix {
namespace server_tls_test {
namespace {

using platform::Bytes;
using platform::InProcessDriver;
using platform::NWHostEndpoint;
namespace ssl = platform::ssl;

constexpr const char* kHost = "api.example.test";

// Certificates are made once for the whole program; the openssl tool takes a moment.
class Certificates {
public:
    static const Certificates& shared() {
        static const Certificates made;
        return made;
    }
    [[nodiscard]] std::string path(const std::string& name) const { return dir_ / name; }
    [[nodiscard]] ServerIdentity identity(bool viaIntermediate = false) const {
        ServerIdentity identity;
        auto leaf = ssl::readCertificates(path(viaIntermediate ? "leaf-via-intermediate.pem" : "leaf.pem"));
        if (!leaf.empty()) identity.leaf = std::move(leaf.front());
        identity.key = ssl::readPrivateKey(path("leaf.key"));
        if (viaIntermediate) identity.chain = ssl::readCertificates(path("intermediate.pem"));
        return identity;
    }
    [[nodiscard]] bool ok() const { return ok_; }

private:
    Certificates() : ok_(testing::makeTestCertificates(dir_.path())) {}
    testing::TempDir dir_;
    bool ok_;
};

// A blocking OpenSSL client on the application's end of the flow.
class TLSClient {
public:
    TLSClient(int fd, bool trustAuthority, int maxVersion = 0) : context_(SSL_CTX_new(TLS_client_method())) {
        testing::boundBlockingIo(fd);
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        if (trustAuthority)
            SSL_CTX_load_verify_locations(context_.get(), Certificates::shared().path("ca.pem").c_str(), nullptr);
        if (maxVersion != 0) SSL_CTX_set_max_proto_version(context_.get(), maxVersion);
        ssl_.reset(SSL_new(context_.get()));
        SSL_set_fd(ssl_.get(), fd);
        SSL_set_tlsext_host_name(ssl_.get(), kHost);
        SSL_set1_host(ssl_.get(), kHost);
    }
    bool connect() {
        const bool ok = SSL_connect(ssl_.get()) == 1;
        ERR_clear_error();
        return ok;
    }
    bool write(std::string_view text) { return SSL_write(ssl_.get(), text.data(), static_cast<int>(text.size())) > 0; }
    // Plaintext until `size` bytes or the end; `sawCloseNotify` tells how it ended.
    std::string read(size_t size, bool* sawCloseNotify = nullptr) {
        std::string out;
        char buffer[16384];
        while (out.size() < size) {
            const int got = SSL_read(ssl_.get(), buffer, sizeof buffer);
            if (got <= 0) {
                if (sawCloseNotify) *sawCloseNotify = SSL_get_error(ssl_.get(), got) == SSL_ERROR_ZERO_RETURN;
                break;
            }
            out.append(buffer, static_cast<size_t>(got));
        }
        ERR_clear_error();
        return out;
    }
    void closeNotify() { SSL_shutdown(ssl_.get()); }
    [[nodiscard]] int version() const { return SSL_version(ssl_.get()); }
    [[nodiscard]] int peerChainLength() const {
        auto* chain = SSL_get_peer_cert_chain(ssl_.get());
        return chain ? sk_X509_num(chain) : 0;
    }

private:
    ssl::Context context_;
    ssl::Connection ssl_;
};

// What a terminator reported, for checks after the fact.
struct Reports {
    std::atomic<int> rejected{0};
    std::atomic<int> completed{0};
    std::atomic<int> endings{0};
    std::mutex mutex;
    std::string plaintext;
    std::promise<void> decided;
    std::promise<void> ended;

    void watch(const std::shared_ptr<ServerTLS>& terminator) {
        terminator->onClientRejected = [this] {
            ++rejected;
            decided.set_value();
        };
        std::weak_ptr<ServerTLS> weak = terminator;
        terminator->onHandshakeComplete = [this, weak] {
            ++completed;
            readNext(weak);
            decided.set_value();
        };
    }
    // Asks for the next plaintext; more once that has come.
    void readNext(const std::weak_ptr<ServerTLS>& weak) {
        if (auto self = weak.lock())
            self->readPlaintext([this, weak](std::optional<Bytes> bytes) { onPlaintext(bytes, weak); });
    }
    void onPlaintext(const std::optional<Bytes>& bytes, const std::weak_ptr<ServerTLS>& weak) {
        if (!bytes) {
            if (++endings == 1) ended.set_value();
            // Asking again after the end delivers nothing further.
            readNext(weak);
            return;
        }
        {
            std::lock_guard lock(mutex);
            plaintext.append(bytes->begin(), bytes->end());
        }
        readNext(weak);
    }
    std::string received() {
        std::lock_guard lock(mutex);
        return plaintext;
    }
};

InProcessDriver::ClientFlow openedFlow() {
    auto made = InProcessDriver::makeTCPFlow(NWHostEndpoint{kHost, "443"}, std::nullopt);
    std::promise<void> opened;
    made.flow->open([&](auto) { opened.set_value(); });
    (void)testing::settlesWithin(opened.get_future());
    return made;
}

// The provider's first read: whatever the client has sent so far.
Bytes firstRead(const std::shared_ptr<platform::NEAppProxyTCPFlow>& flow) {
    std::promise<Bytes> got;
    flow->readData([&](std::optional<Bytes> data, auto) { got.set_value(data.value_or(Bytes())); });
    return testing::valueWithin(got.get_future()).value_or(Bytes());
}

// A real ClientHello, taken from a client session that runs over memory buffers.
Bytes clientHello() {
    ssl::Context context(SSL_CTX_new(TLS_client_method()));
    ssl::Connection ssl(SSL_new(context.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_tlsext_host_name(ssl.get(), kHost);
    (void)SSL_connect(ssl.get());
    ERR_clear_error();
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    return Bytes(data, data + size);
}

bool waitFor(std::promise<void>& promise) {
    return promise.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

class ServerTLSTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Certificates::shared().ok()); }
};

struct ExchangeCase {
    const char* name;
    int maxVersion;
    bool replayFirstBytes;
    bool viaIntermediate;
};

class ServerTLSExchange : public ServerTLSTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ServerTLSExchange, PlaintextBothWaysThenOneEndingAndCloseNotify) {
    const auto& param = GetParam();
    auto made = openedFlow();
    TLSClient client(made.client.get(), true, param.maxVersion);
    const std::string request =
        "POST /v1/messages HTTP/1.1\r\nHost: api.example.test\r\n\r\n" + testing::randomBytes(200000, 3);
    const std::string response = "HTTP/1.1 200 OK\r\n\r\n" + testing::randomBytes(300000, 4);

    std::promise<bool> connected;
    std::string answer;
    bool sawCloseNotify = false;
    int chainLength = 0;
    std::thread application([&] {
        connected.set_value(client.connect());
        chainLength = client.peerChainLength();
        client.write(request);
        answer = client.read(response.size());
        client.closeNotify();
        ::shutdown(made.client.get(), SHUT_WR);
        client.read(1, &sawCloseNotify);
    });

    Bytes first;
    if (param.replayFirstBytes) first = firstRead(made.flow);
    if (param.replayFirstBytes) {
        EXPECT_FALSE(first.empty());
    }
    Reports reports;
    auto terminator = ServerTLS::make(made.flow, Certificates::shared().identity(param.viaIntermediate),
                                      std::move(first), platform::Logger("test", "servertls"));
    std::weak_ptr<ServerTLS> weak = terminator;
    reports.watch(terminator);
    terminator->startHandshake();

    ASSERT_TRUE(waitFor(reports.decided));
    auto future = connected.get_future();
    ASSERT_TRUE(future.get());
    terminator->sendPlaintext(Bytes(response.begin(), response.end()));
    ASSERT_TRUE(waitFor(reports.ended));
    terminator->close();
    terminator->close();
    application.join();

    EXPECT_EQ(reports.completed, 1);
    EXPECT_EQ(reports.rejected, 0);
    EXPECT_EQ(reports.endings, 1);
    EXPECT_TRUE(reports.received() == request);
    EXPECT_TRUE(answer == response);
    EXPECT_TRUE(sawCloseNotify);
    EXPECT_EQ(chainLength, param.viaIntermediate ? 2 : 1);

    // Once closed, nothing holds the terminator but this test.
    terminator.reset();
    made.flow.reset();
    for (int i = 0; i < 200 && !weak.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired());
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerTLSExchange,
                         ::testing::Values(ExchangeCase{"tls13_replayed", 0, true, false},
                                           ExchangeCase{"tls13_no_first_bytes", 0, false, false},
                                           ExchangeCase{"tls12_replayed", TLS1_2_VERSION, true, false},
                                           ExchangeCase{"with_intermediate", 0, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTLSTest, ClientDistrustingTheLeafIsRejectedOnceAndTheFlowIsLeftToTheRelay) {
    auto made = openedFlow();
    TLSClient client(made.client.get(), false);
    std::promise<bool> connected;
    std::thread application([&] { connected.set_value(client.connect()); });

    Reports reports;
    auto terminator = ServerTLS::make(made.flow, Certificates::shared().identity(), firstRead(made.flow),
                                      platform::Logger("test", "servertls"));
    reports.watch(terminator);
    terminator->startHandshake();
    ASSERT_TRUE(waitFor(reports.decided));
    application.join();
    EXPECT_EQ(testing::valueWithin(connected.get_future()), false);
    EXPECT_EQ(reports.rejected, 1);
    EXPECT_EQ(reports.completed, 0);

    // The terminator issues no further read: what the client sends next reaches the next
    // reader of the flow, and the flow still carries bytes the other way.
    ASSERT_TRUE(testing::writeAll(made.client.get(), "AFTER"));
    const auto next = firstRead(made.flow);
    EXPECT_EQ(std::string(next.begin(), next.end()), "AFTER");
    std::promise<bool> wrote;
    made.flow->write(Bytes{'o', 'k'}, [&](auto error) { wrote.set_value(!error); });
    EXPECT_EQ(testing::valueWithin(wrote.get_future()), true);
    EXPECT_EQ(testing::receiveExactly(made.client.get(), 2).size(), 2u);
    terminator->close();  // the relay owns the flow now
    EXPECT_EQ(reports.rejected, 1);
}

TEST_F(ServerTLSTest, HandshakeThatCannotCompleteIsRejectedOnce) {
    struct Case {
        const char* name;
        std::string firstBytes;  // sent, then the client ends its stream
    };
    const Case cases[] = {
        {"closes_after_client_hello", ""},
        {"not_tls", "GET / HTTP/1.1\r\nHost: api.example.test\r\n\r\n"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto made = openedFlow();
        Bytes first(item.firstBytes.begin(), item.firstBytes.end());
        if (first.empty()) first = clientHello();
        ::shutdown(made.client.get(), SHUT_WR);
        Reports reports;
        auto terminator =
            ServerTLS::make(made.flow, Certificates::shared().identity(), first, platform::Logger("test", "servertls"));
        reports.watch(terminator);
        terminator->startHandshake();
        ASSERT_TRUE(waitFor(reports.decided));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(reports.rejected, 1);
        EXPECT_EQ(reports.completed, 0);
    }
}

TEST_F(ServerTLSTest, ClientDroppingAfterHandshakeOnlyCompletesAndEndsOnce) {
    auto made = openedFlow();
    std::promise<void> sent;
    std::thread application([&] {
        TLSClient client(made.client.get(), true);
        client.connect();
        client.write("last words");
        sent.set_value();
        // Dropped without close_notify.
        ::shutdown(made.client.get(), SHUT_RDWR);
    });
    Reports reports;
    auto terminator =
        ServerTLS::make(made.flow, Certificates::shared().identity(), {}, platform::Logger("test", "servertls"));
    reports.watch(terminator);
    terminator->startHandshake();
    ASSERT_TRUE(waitFor(reports.decided));
    ASSERT_TRUE(waitFor(reports.ended));
    application.join();
    terminator->close();
    EXPECT_EQ(reports.completed, 1);
    EXPECT_EQ(reports.rejected, 0);
    EXPECT_EQ(reports.endings, 1);
    EXPECT_EQ(reports.received(), "last words");
}

// The application's TLS client in memory buffers, with the terminator's side of its flow:
// a read the terminator issues waits until the test answers it, so what the terminator takes
// from the client can be watched read by read.
class MemoryClientFlow final : public ServerTLSFlow {
public:
    MemoryClientFlow() : context_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(context_.get())) {
        SSL_CTX_load_verify_locations(context_.get(), Certificates::shared().path("ca.pem").c_str(), nullptr);
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_.get(), in_, out_);
        SSL_set_connect_state(ssl_.get());
        SSL_set_tlsext_host_name(ssl_.get(), kHost);
    }

    void readData(ReadCompletion completion) override {
        std::lock_guard lock(mutex_);
        ++reads_;
        pending_ = std::move(completion);
        changed_.notify_all();
    }
    void write(Bytes data, WriteCompletion completion) override {
        {
            std::lock_guard lock(mutex_);
            BIO_write(in_, data.data(), static_cast<int>(data.size()));
        }
        if (completion) completion(std::nullopt);
    }
    void closeReadWithError(std::optional<platform::NetworkError>) override {}
    void closeWriteWithError(std::optional<platform::NetworkError>) override {}

    // Runs the client's handshake as far as the terminator's answers allow; its bytes wait
    // in `toServer_`.
    bool clientHandshake() {
        std::lock_guard lock(mutex_);
        const bool done = SSL_do_handshake(ssl_.get()) == 1;
        ERR_clear_error();
        collectOutput();
        return done;
    }
    void clientWrite(const std::string& plaintext) {
        std::lock_guard lock(mutex_);
        size_t written = 0;
        SSL_write_ex(ssl_.get(), plaintext.data(), plaintext.size(), &written);
        collectOutput();
    }
    // Waits (bounded) for the terminator's read.
    bool awaitRead() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return pending_ != nullptr; });
    }
    // Answers the terminator's read with at most `most` of the client's bytes; with none
    // left, the client's stream ends.
    bool answerRead(size_t most = 65536) {
        if (!awaitRead()) return false;
        ReadCompletion completion;
        Bytes bytes;
        {
            std::lock_guard lock(mutex_);
            completion = std::exchange(pending_, nullptr);
            const size_t size = std::min(most, toServer_.size());
            bytes.assign(toServer_.begin(), toServer_.begin() + static_cast<std::ptrdiff_t>(size));
            toServer_.erase(toServer_.begin(), toServer_.begin() + static_cast<std::ptrdiff_t>(size));
            taken_ += size;
        }
        completion(std::move(bytes), std::nullopt);
        return true;
    }
    [[nodiscard]] bool readPending() {
        std::lock_guard lock(mutex_);
        return pending_ != nullptr;
    }
    [[nodiscard]] size_t reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    [[nodiscard]] size_t taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }

private:
    void collectOutput() {
        const size_t pending = BIO_ctrl_pending(out_);
        const size_t at = toServer_.size();
        toServer_.resize(at + pending);
        if (pending > 0) BIO_read(out_, toServer_.data() + at, static_cast<int>(pending));
    }

    ssl::Context context_;
    ssl::Connection ssl_;
    BIO* in_;
    BIO* out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    ReadCompletion pending_;
    Bytes toServer_;
    size_t reads_ = 0;
    size_t taken_ = 0;
};

// Returns once everything queued on the terminator's queue before it has run.
void settle(const std::shared_ptr<ServerTLS>& terminator) {
    std::promise<void> done;
    terminator->sendPlaintext({}, [&](auto) { done.set_value(); });
    (void)testing::settlesWithin(done.get_future());
}

TEST_F(ServerTLSTest, ReaderPacesTheClientAndGetsOneEndingAfterItsLastBytes) {
    auto flow = std::make_shared<MemoryClientFlow>();
    auto terminator =
        ServerTLS::make(flow, Certificates::shared().identity(), {}, platform::Logger("test", "servertls"));
    std::promise<void> completed;
    terminator->onHandshakeComplete = [&] { completed.set_value(); };
    terminator->startHandshake();
    bool clientDone = false;
    for (int round = 0; round < 10 && !clientDone; ++round) {
        ASSERT_TRUE(flow->awaitRead());  // the terminator's answer so far has been written
        clientDone = flow->clientHandshake();
        ASSERT_TRUE(flow->answerRead());
    }
    ASSERT_TRUE(clientDone);
    ASSERT_EQ(completed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // A client with much more to say than its reader takes.
    const std::string request = testing::randomBytes(4 << 20, 5);
    flow->clientWrite(request);
    settle(terminator);
    EXPECT_FALSE(flow->readPending());  // nobody wants plaintext yet

    std::string received;
    int endings = 0;
    size_t mostHeld = 0;
    for (int delivery = 0; delivery < 10000 && endings == 0; ++delivery) {
        bool delivered = false;
        terminator->readPlaintext([&](std::optional<Bytes> bytes) {
            delivered = true;
            if (!bytes) return void(++endings);
            received.append(bytes->begin(), bytes->end());
        });
        settle(terminator);
        // The flow is read only while the session holds nothing for the reader.
        while (!delivered) {
            ASSERT_TRUE(flow->answerRead());
            settle(terminator);
        }
        // Between deliveries no read of the flow is outstanding: a reader that does not ask
        // holds the client back, however much it has left to send.
        EXPECT_FALSE(flow->readPending());
        mostHeld = std::max(mostHeld, flow->taken() - std::min(flow->taken(), received.size()));
    }
    EXPECT_EQ(endings, 1);
    EXPECT_TRUE(received == request);
    // Taken but not yet delivered: one read of the flow, plus the handshake and the records'
    // overhead, never the client's whole backlog.
    EXPECT_LE(mostHeld, 2u * 65536u);

    // After the ending, asking again delivers nothing more and reads nothing.
    const size_t reads = flow->reads();
    bool calledAgain = false;
    terminator->readPlaintext([&](std::optional<Bytes>) { calledAgain = true; });
    settle(terminator);
    EXPECT_FALSE(calledAgain);
    EXPECT_EQ(flow->reads(), reads);
    terminator->close();
}

TEST_F(ServerTLSTest, IdentityThatCannotBeLoadedIsARejection) {
    auto made = openedFlow();
    ServerIdentity broken = Certificates::shared().identity();
    broken.key = ssl::readPrivateKey(Certificates::shared().path("ca.key"));  // not the leaf's key
    Reports reports;
    auto terminator = ServerTLS::make(made.flow, std::move(broken), {}, platform::Logger("test", "servertls"));
    reports.watch(terminator);
    terminator->startHandshake();
    ASSERT_TRUE(waitFor(reports.decided));
    EXPECT_EQ(reports.rejected, 1);
}

}  // namespace
}  // namespace server_tls_test
}  // namespace tervix
