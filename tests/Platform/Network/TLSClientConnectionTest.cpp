/*
 * Tests TLSClientConnection against real TLS servers, either openssl s_server or the TlsUpstream
 * fixture, using certificates made in a temporary folder. TrustOnly points OpenSSL's default trust
 * at the fixture authority for one scope. startAndWait starts a connection and blocks until it is
 * ready or failed. receiveAll then drains the stream in a loop of receive calls. Trust must be set
 * before startAndWait so the handshake sees it. The cases cover session resumption per host,
 * server name and ALPN, certificate checks, receive ordering and failure after a refused dial.
 */
#include "Platform/Network/TLSClientConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsUpstream.h"
#include "tests/support/WaitFor.h"

namespace tervix::platform {
namespace {

using namespace std::chrono_literals;

// Trust exactly the fixture authority, as SSL_CERT_FILE makes OpenSSL's default paths do.
class TrustOnly {
public:
    // The third argument, 1, overwrites any SSL_CERT_FILE already set, so only the given authority
    // file is trusted while the object lives.
    explicit TrustOnly(const std::string& caPath) { ::setenv("SSL_CERT_FILE", caPath.c_str(), 1); }
    // Unsetting on destruction ends the trust when the scope ends, so each loop iteration or test
    // starts without it.
    ~TrustOnly() { ::unsetenv("SSL_CERT_FILE"); }
};

// The result of one start: the state it settled in, plus the error's description on failure.
struct Outcome {
    // setup is never a settled state, so startAndWait uses it to mean the wait timed out.
    NWConnection::State state = NWConnection::State::setup;
    std::string error;
};

// Starts the connection on `queue` and waits for ready or failed.
Outcome startAndWait(const std::shared_ptr<NWConnection>& connection,
                     std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("test.tls-client")) {
    // The promise and flag are shared with the handler, which can outlive this call and may be
    // told of ready or failed more than once.
    auto settled = std::make_shared<std::promise<Outcome>>();
    auto once = std::make_shared<std::once_flag>();
    connection->setStateUpdateHandler([settled, once](NWConnection::State state, std::optional<NetworkError> error) {
        if (state != NWConnection::State::ready && state != NWConnection::State::failed) return;
        // call_once keeps a second settled state from setting the promise twice, since a second
        // set_value would throw.
        std::call_once(*once, [&] { settled->set_value({state, error ? error->localizedDescription : ""}); });
    });
    auto future = settled->get_future();
    connection->start(std::move(queue));
    // After 10 seconds without ready or failed, the result is setup with the text "timed out".
    if (future.wait_for(10s) != std::future_status::ready) return {NWConnection::State::setup, "timed out"};
    return future.get();
}

// Everything the server sends until it ends its stream.
std::string receiveAll(const std::shared_ptr<NWConnection>& connection) {
    std::string all;
    // The loop is capped at 1000 receives, so a server that never ends its stream cannot hang the
    // test forever.
    for (int round = 0; round < 1000; ++round) {
        // A fresh promise each round, because one promise can be set only once.
        std::promise<std::pair<bool, std::string>> next;
        connection->receive(
            1, 65536, [&](std::optional<Bytes> content, bool complete, std::optional<NetworkError> error) {
                // A round ends the loop when the stream is complete or an error came, but any
                // content delivered with it is still appended.
                next.set_value(
                    {complete || error.has_value(), content ? std::string(content->begin(), content->end()) : ""});
            });
        auto future = next.get_future();
        // A receive that does not complete within 10 seconds ends the loop with whatever arrived
        // so far.
        if (future.wait_for(10s) != std::future_status::ready) break;
        const auto [ended, bytes] = future.get();
        all += bytes;
        if (ended) break;
    }
    return all;
}

// Copies the characters of the text into Bytes, without a terminating NUL.
Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(TLSClientConnection, TalksToOpensslServerTrustedThroughSslCertFile) {
    testing::TempDir dir;
    const auto certificates = testing::makeUpstreamCertificates(dir.path(), {"DNS:api.example.test"});
    // The port is chosen up front because s_server must be told on its command line where to
    // listen.
    const int port = testing::freeLoopbackPort();
    // With -www, s_server answers a GET with an HTML status page; -quiet keeps it from printing
    // session details.
    testing::BackgroundProcess server({"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port),
                                       "-cert", certificates.certPath, "-key", certificates.keyPath});
    // The connection must not start before s_server accepts on the port.
    ASSERT_TRUE(testing::waitForLoopbackPort(port));
    TrustOnly trust(certificates.caPath);

    // The address is dialled; the name is only what TLS checks.
    auto connection = TLSClientConnection::create("127.0.0.1", static_cast<std::uint16_t>(port), "api.example.test");
    // Sent before the handshake has finished: it waits for it.
    connection->send(bytesOf("GET / HTTP/1.0\r\n\r\n"));
    const auto outcome = startAndWait(connection);
    ASSERT_EQ(outcome.state, NWConnection::State::ready) << outcome.error;
    const auto answer = receiveAll(connection);
    // rfind with position 0 only matches at the start, so this checks that the answer begins with
    // the status line.
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 ok", 0), 0u) << answer;
    EXPECT_NE(answer.find("</HTML>"), std::string::npos);
    connection->cancel();
}

// The certificate names both hosts, so any host that fails to resume does so because of session
// keying, not verification.
TEST(TLSClientConnection, ResumesTheSessionTheSameHostHandedOutAndNoOtherHosts) {
    testing::TempDir dir;
    const auto certificates =
        testing::makeUpstreamCertificates(dir.path(), {"DNS:api.example.test", "DNS:other.example.test"});
    const int port = testing::freeLoopbackPort();
    // Without -quiet, s_server's page says whether the session was new or reused.
    testing::BackgroundProcess server({"openssl", "s_server", "-www", "-accept", std::to_string(port), "-cert",
                                       certificates.certPath, "-key", certificates.keyPath});
    ASSERT_TRUE(testing::waitForLoopbackPort(port));
    TrustOnly trust(certificates.caPath);

    // s_server's page names the session "New" or "Reused".
    auto fetch = [&](const char* host) {
        auto connection = TLSClientConnection::create("127.0.0.1", static_cast<std::uint16_t>(port), host);
        connection->send(bytesOf("GET / HTTP/1.0\r\n\r\n"));
        const auto outcome = startAndWait(connection);
        EXPECT_EQ(outcome.state, NWConnection::State::ready) << outcome.error;
        const auto answer = receiveAll(connection);
        connection->cancel();
        // The page line "\nReused, " means the session was resumed; anything else counts as new.
        return answer.find("\nReused, ") != std::string::npos ? "reused" : "new";
    };
    // The first fetch of a host is new and the second reuses its session. A different host does
    // not pick up that session, and the first host's session still resumes after the other host's
    // connection.
    EXPECT_STREQ(fetch("api.example.test"), "new");
    EXPECT_STREQ(fetch("api.example.test"), "reused");
    EXPECT_STREQ(fetch("other.example.test"), "new");
    EXPECT_STREQ(fetch("api.example.test"), "reused");
}

TEST(TLSClientConnection, KeepsResumingWhenTheServerHandsOutSessionsOnlyOnFullHandshakes) {
    testing::TempDir dir;
    const auto certificates = testing::makeUpstreamCertificates(dir.path(), {"DNS:resume.example.test"});
    // For each connection the server reads the request head and answers "ok".
    testing::TlsUpstream upstream(certificates, [](testing::TlsPeer& peer) {
        peer.readHead();
        peer.write("ok");
    });
    // With this set, the server hands out sessions only on full handshakes, so a resumed
    // connection gets no fresh session and the client must keep resuming with the one it already
    // holds.
    upstream.sessionsOnFullHandshakesOnly();
    ASSERT_TRUE(upstream.listening());
    TrustOnly trust(certificates.caPath);

    // Four rounds: one full handshake, then three resumptions that all depend on the first
    // session.
    for (int round = 0; round < 4; ++round) {
        auto connection = TLSClientConnection::create("127.0.0.1", upstream.port(), "resume.example.test");
        connection->send(bytesOf("GET / HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(startAndWait(connection).state, NWConnection::State::ready);
        // The answer comes after the sessions the server hands out, so they have been kept.
        EXPECT_EQ(receiveAll(connection), "ok");
        connection->cancel();
    }
    // Only the first handshake is full; every later one resumes.
    EXPECT_EQ(upstream.resumed(), (std::vector<bool>{false, true, true, true}));
}

TEST(TLSClientConnection, SendsTheHostAsServerNameWithoutAlpnAndCarriesBytesBothWays) {
    testing::TempDir dir;
    const auto certificates = testing::makeUpstreamCertificates(dir.path(), {"DNS:api.example.test"});
    // The server echoes the request head with an "echo:" prefix and then closes, which ends
    // receiveAll.
    testing::TlsUpstream upstream(certificates, [](testing::TlsPeer& peer) {
        const auto head = peer.readHead();
        peer.write("echo:" + head);
        peer.close();
    });
    ASSERT_TRUE(upstream.listening());
    TrustOnly trust(certificates.caPath);

    auto connection = TLSClientConnection::create("127.0.0.1", upstream.port(), "api.example.test");
    ASSERT_EQ(startAndWait(connection).state, NWConnection::State::ready);
    std::promise<void> sent;
    // The completion reports the send's own result, separate from the receive that follows.
    connection->send(bytesOf("POST /v1 HTTP/1.1\r\n\r\n"), [&](std::optional<NetworkError> error) {
        EXPECT_FALSE(error);
        sent.set_value();
    });
    EXPECT_EQ(sent.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(receiveAll(connection), "echo:POST /v1 HTTP/1.1\r\n\r\n");
    // Exactly one server name was offered, and it is the host given to create, not the dialled
    // address.
    EXPECT_EQ(upstream.serverNames(), std::vector<std::string>{"api.example.test"});
    // The ClientHello carried no ALPN offer.
    EXPECT_EQ(upstream.alpnOffers(), 0);
}

TEST(TLSClientConnection, VerifiesChainAndNameOrAddressAndNeverConnectsOtherwise) {
    testing::TempDir dir;
    testing::TempDir otherDir;
    // The certificate lists a DNS name and an IP address, so both the name and the address path of
    // verification can pass.
    const auto certificates = testing::makeUpstreamCertificates(dir.path(), {"DNS:api.example.test", "IP:127.0.0.1"});
    // A second authority issues a certificate for the same name, so trust in the wrong authority
    // is the only thing that fails in that case.
    const auto stranger = testing::makeUpstreamCertificates(otherDir.path(), {"DNS:api.example.test"});
    testing::TlsUpstream upstream(certificates, [](testing::TlsPeer& peer) { peer.write("hi"); });
    ASSERT_TRUE(upstream.listening());

    // Each case gives the name TLS checks, the authority file to trust, whether the handshake
    // should succeed, and text the error must contain.
    struct Case {
        const char* name;
        std::string tlsHost;
        std::string trusted;
        bool connects;
        const char* errorText;
    };
    const Case cases[] = {
        {"the certificate's host name", "api.example.test", certificates.caPath, true, ""},
        {"an address literal in the certificate", "127.0.0.1", certificates.caPath, true, ""},
        {"another host name", "api.other.test", certificates.caPath, false, "certificate verify failed"},
        {"a name that only shares the suffix", "example.test", certificates.caPath, false, "certificate verify failed"},
        {"an address not in the certificate", "127.0.0.2", certificates.caPath, false, "certificate verify failed"},
        {"an authority that is not trusted", "api.example.test", stranger.caPath, false, "certificate verify failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Trust is set per case and unset at the end of each iteration.
        TrustOnly trust(c.trusted);
        auto connection = TLSClientConnection::create("127.0.0.1", upstream.port(), c.tlsHost);
        std::promise<std::optional<NetworkError>> sendResult;
        // This send is queued before start, so its completion reports whether the queued bytes
        // went out once the handshake settled.
        connection->send(bytesOf("x"), [&](std::optional<NetworkError> error) { sendResult.set_value(error); });
        const auto outcome = startAndWait(connection);
        EXPECT_EQ(outcome.state, c.connects ? NWConnection::State::ready : NWConnection::State::failed);
        EXPECT_NE(outcome.error.find(c.errorText), std::string::npos) << outcome.error;
        auto sendFuture = sendResult.get_future();
        ASSERT_EQ(sendFuture.wait_for(10s), std::future_status::ready);
        // Nothing queued before a failed handshake is sent in the clear or at all.
        EXPECT_EQ(sendFuture.get().has_value(), !c.connects);
        if (c.connects) {
            // Only after a good handshake does the server's "hi" arrive.
            EXPECT_EQ(receiveAll(connection), "hi");
        }
        connection->cancel();
    }
}

// A receive made on another thread while the handlers' queue is busy waits in that queue; one the
// queue's own item makes next, with its bytes already decrypted, must not overtake it.
TEST(TLSClientConnection, ReceivesCompleteInTheOrderTheyWereMade) {
    testing::TempDir dir;
    const auto certificates = testing::makeUpstreamCertificates(dir.path(), {"DNS:order.example.test"});
    testing::TlsUpstream upstream(certificates, [](testing::TlsPeer& peer) {
        // The server writes ten bytes at once and then keeps the connection open by waiting to
        // read.
        peer.write("0123456789");
        peer.readSome();  // open until the client ends
    });
    ASSERT_TRUE(upstream.listening());
    TrustOnly trust(certificates.caPath);
    auto connection = TLSClientConnection::create("127.0.0.1", upstream.port(), "order.example.test");
    auto queue = DispatchQueue::serial("test.tls-order");
    // The same serial queue is used for the handlers and for the blocking item below, so that item
    // holds the handlers' queue.
    ASSERT_EQ(startAndWait(connection, queue).state, NWConnection::State::ready);

    std::mutex mutex;
    std::vector<std::string> completed;
    std::promise<void> both;
    auto note = [&](std::optional<Bytes> content, bool, std::optional<NetworkError> error) {
        EXPECT_FALSE(error);
        std::lock_guard lock(mutex);
        completed.emplace_back(content ? std::string(content->begin(), content->end()) : "");
        // Three receives are expected: "0123", then one made on the test thread and one made from
        // the queue item.
        if (completed.size() == 3) both.set_value();
    };
    // The first read decrypts the whole record; six bytes stay in the session.
    connection->receive(1, 4, note);
    ASSERT_TRUE(testing::waitFor(
        [&] {
            std::lock_guard lock(mutex);
            return completed.size() == 1;
        },
        10s));
    // holding tells the test that the queue is occupied; release lets the item go on to its own
    // receive.
    std::promise<void> holding;
    std::promise<void> release;
    // This item holds the serial queue until release is set, then makes a receive from inside the
    // queue.
    queue->async([&, released = release.get_future().share()] {
        holding.set_value();
        (void)testing::settlesWithin(released);
        connection->receive(1, 3, note);
    });
    ASSERT_TRUE(testing::settlesWithin(holding.get_future()));
    // Made while the queue is held, this receive waits in the queue behind the item, and it must
    // complete before the one the item makes after release.
    connection->receive(1, 3, note);
    release.set_value();
    ASSERT_TRUE(testing::settlesWithin(both.get_future()));
    // The test thread's receive takes "456" and the queue item's receive takes "789", which proves
    // the later receive did not overtake.
    EXPECT_EQ(completed, (std::vector<std::string>{"0123", "456", "789"}));
    connection->cancel();
}

TEST(TLSClientConnection, RefusedConnectionFailsAndLaterOperationsFail) {
    // Nothing listens on this port, so the dial is refused.
    const int port = testing::closedLoopbackPort();
    auto connection = TLSClientConnection::create("127.0.0.1", static_cast<std::uint16_t>(port), "api.example.test");
    const auto outcome = startAndWait(connection);
    EXPECT_EQ(outcome.state, NWConnection::State::failed);
    std::promise<bool> received;
    // A receive after failure must complete with no content and an error, rather than stay
    // pending.
    connection->receive(1, 10, [&](std::optional<Bytes> content, bool, std::optional<NetworkError> error) {
        received.set_value(!content && error.has_value());
    });
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

}  // namespace
}  // namespace tervix::platform
