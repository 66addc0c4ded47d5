/*
 * Tests the HTTP transports and the rules that sit in front of them. A typed suite runs the same
 * cases on CurlHttpTransport and BeastHttpTransport against loopback servers, covering headers and
 * bodies, same-origin redirects, time-outs, deadlines and cancels, refused header bytes, body caps
 * and certificate checks. Table tests pin mayFollowRedirect and passedLimit directly.
 * BeastHttpTransport alone is checked for the TLS server name it sends and for proxies read from
 * the environment, with ForwardProxy recording each request head. FakeHttpTransport is checked to
 * answer from its script, spend time on a ManualClock and apply the same header and body checks.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Platform/Env/Environment.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Http/BeastHttpTransport.h"
#include "Platform/Http/CurlHttpTransport.h"
#include "Platform/Http/FakeHttpTransport.h"
#include "Platform/Http/RedirectPolicy.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/StallingServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsUpstream.h"
#include "tests/support/UpstreamCertificates.h"
#include "tests/support/WaitFor.h"

namespace tervix::platform {
namespace {
using namespace std::chrono_literals;
using testing::FixtureControlPlane;
using testing::FixtureReply;
using testing::StallingServer;

FixtureReply answer(int status, std::string body) {
    FixtureReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// Gives an empty body plus a Location header; the tests use both relative and absolute targets.
FixtureReply redirect(int status, std::string location) {
    FixtureReply reply = answer(status, "");
    reply.headers.emplace("Location", std::move(location));
    return reply;
}

// The body is always {}; delay is how long the fake reports the answer took, and trickles marks an
// answer that keeps arriving, so only the deadline can end it.
FakeHttpAnswer scripted(int status, std::chrono::milliseconds delay = 0ms, bool trickles = false) {
    FakeHttpAnswer answer;
    answer.status = status;
    answer.body = "{}";
    answer.delay = delay;
    answer.trickles = trickles;
    return answer;
}

// A POST with a 5 s idle time-out and a 10 s deadline; the X-Tvx-Key header lets the redirect test
// see that headers survive a redirect.
HttpRequest post(std::string url, std::string body) {
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = std::move(url);
    request.headers = {{"X-Tvx-Key", "k-123"}, {"Content-Type", "application/json"}};
    request.body = std::move(body);
    request.timeout = 5s;
    request.deadline = 10s;
    return request;
}

// What every real transport must do, whichever library carries the bytes.
template <typename Transport>
class RealHttpTransport : public ::testing::Test {};
struct TransportName {
    template <typename Transport>
    static std::string GetName(int) {
        // Gives the typed cases the readable suffixes Curl and Beast in place of index numbers.
        return std::is_same_v<Transport, CurlHttpTransport> ? "Curl" : "Beast";
    }
};
using RealTransports = ::testing::Types<CurlHttpTransport, BeastHttpTransport>;
TYPED_TEST_SUITE(RealHttpTransport, RealTransports, TransportName);

TYPED_TEST(RealHttpTransport, GetAndPostCarryTheirHeadersAndBodies) {
    FixtureControlPlane server;
    server.route("/get", answer(200, R"({"a":1})"));
    server.route("/post", answer(201, ""));
    TypeParam transport;

    HttpRequest get;
    // The query stays percent-encoded: the server must see a%20b, not a decoded space.
    get.url = server.baseUrl() + "/get?process=a%20b";
    get.headers = {{"X-Tvx-Device", "dev"}};
    const HttpResponse got = transport.send(get);
    ASSERT_TRUE(got.completed()) << got.error;
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, R"({"a":1})");

    const HttpResponse posted = transport.send(post(server.baseUrl() + "/post", R"({"x":"y"})"));
    ASSERT_TRUE(posted.completed());
    EXPECT_EQ(posted.status, 201);
    EXPECT_EQ(posted.body, "");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].query, "process=a%20b");
    EXPECT_EQ(requests[0].header("X-Tvx-Device"), "dev");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, R"({"x":"y"})");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    // The POST must reach the server without an Expect header.
    EXPECT_FALSE(requests[1].hasHeader("Expect"));
}

TYPED_TEST(RealHttpTransport, RedirectsAreFollowedWithinTheOriginOnlyAndKeepThePost) {
    FixtureControlPlane server;
    FixtureControlPlane stranger;
    server.route("/moved", redirect(307, "/here"));
    server.route("/found", redirect(302, server.baseUrl() + "/here"));
    server.route("/see-other", redirect(303, "/here"));
    server.route("/away", redirect(302, stranger.baseUrl() + "/here"));
    server.route("/loop", redirect(301, "/loop"));
    server.route("/here", answer(200, "{}"));
    stranger.route("/here", answer(200, "{}"));
    TypeParam transport;

    // A 307 with a relative target and a 302 with an absolute same-origin one are both followed;
    // the POST must arrive at /here exactly once, with its body and key header.
    for (const char* path : {"/moved", "/found"}) {
        server.clear();
        const HttpResponse response = transport.send(post(server.baseUrl() + path, "body"));
        EXPECT_EQ(response.status, 200) << path;
        const auto here = server.requestsTo("/here");
        ASSERT_EQ(here.size(), 1u) << path;
        EXPECT_EQ(here[0].method, "POST");
        EXPECT_EQ(here[0].body, "body");
        EXPECT_EQ(here[0].header("X-Tvx-Key"), "k-123");
    }

    server.clear();
    // A 303 would turn the POST into a GET and /away leaves the origin, so both come back as the
    // redirect itself, and nothing reaches /here or the other server.
    EXPECT_EQ(transport.send(post(server.baseUrl() + "/see-other", "body")).status, 303);
    EXPECT_EQ(transport.send(post(server.baseUrl() + "/away", "body")).status, 302);
    EXPECT_TRUE(server.requestsTo("/here").empty());
    EXPECT_TRUE(stranger.requests().empty());

    const HttpResponse looping = transport.send(post(server.baseUrl() + "/loop", ""));
    EXPECT_EQ(looping.status, 301);
    // 17 requests means the first one plus 16 followed redirects, after which the transport
    // returns the 301 as it is.
    EXPECT_EQ(server.requestsTo("/loop").size(), 17u);
}

// Same origin means the same scheme, the same host compared without case, and the same port, with
// 443 equal to no port for https. A change of scheme or port, another host, a 303 on a POST, a
// 304, a non-HTTP scheme or an empty target is refused.
TEST(RedirectPolicy, OnlySameOriginAndNoMethodChange) {
    const struct {
        HttpMethod method;
        const char* from;
        const char* to;
        int status;
        bool follow;
    } cases[] = {
        {HttpMethod::Post, "https://cp.example.com/a", "https://cp.example.com/b", 308, true},
        {HttpMethod::Post, "https://cp.example.com/a", "https://CP.example.com:443/b", 301, true},
        {HttpMethod::Post, "https://cp.example.com/a", "http://cp.example.com/b", 301, false},
        {HttpMethod::Post, "http://cp.example.com/a", "https://cp.example.com/b", 301, false},
        {HttpMethod::Post, "https://cp.example.com/a", "https://evil.example.com/b", 302, false},
        {HttpMethod::Post, "https://cp.example.com/a", "https://cp.example.com:8443/b", 302, false},
        {HttpMethod::Post, "https://cp.example.com/a", "https://cp.example.com/b", 303, false},
        {HttpMethod::Get, "https://cp.example.com/a", "https://cp.example.com/b", 303, true},
        {HttpMethod::Get, "https://cp.example.com/a", "https://cp.example.com/b", 304, false},
        {HttpMethod::Get, "https://cp.example.com/a", "ftp://cp.example.com/b", 302, false},
        {HttpMethod::Get, "https://cp.example.com/a", "", 302, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mayFollowRedirect(c.method, c.from, c.to, c.status), c.follow) << c.from << " -> " << c.to;
    }
}

// A transfer's thread may run again only after both limits passed (a loaded machine): the one
// that passed first is why the request ended.
TEST(PassedLimit, TheLimitThatPassedFirstNamesTheEnd) {
    using std::chrono::milliseconds;
    // A default time point; only the differences between the times matter.
    const std::chrono::steady_clock::time_point start;
    const auto at = [&](int ms) { return start + milliseconds(ms); };
    // At 250 with an idle limit of 100 and a deadline of 200, both have passed and idle passed
    // first, so the answer is Idle; with the idle limit at 300, the deadline at 200 came first. At
    // 200 with both limits at 200, the tie goes to Deadline. At 100, a limit counts as passed once
    // now equals it. With no deadline, only the idle limit applies.
    const struct {
        int now;
        int idle;
        std::optional<int> deadline;
        PassedLimit passed;
    } cases[] = {
        {50, 100, 200, PassedLimit::None},           {100, 100, 200, PassedLimit::Idle},
        {150, 100, std::nullopt, PassedLimit::Idle}, {250, 100, 200, PassedLimit::Idle},
        {250, 300, 200, PassedLimit::Deadline},      {400, 300, 200, PassedLimit::Deadline},
        {200, 200, 200, PassedLimit::Deadline},
    };
    for (const auto& c : cases) {
        const auto deadline = c.deadline ? std::optional(at(*c.deadline)) : std::nullopt;
        EXPECT_EQ(passedLimit(at(c.now), at(c.idle), deadline), c.passed)
            << "now " << c.now << ", idle limit " << c.idle << ", deadline " << c.deadline.value_or(-1);
    }
}

TYPED_TEST(RealHttpTransport, FailuresAreTransportErrorsAndTheDeadlineIsItsOwnOutcome) {
    TypeParam transport;

    // Nothing listens on the closed port, so the connect fails as a transport error with a
    // message.
    const HttpResponse refused =
        transport.send(post("http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) + "/", "{}"));
    EXPECT_EQ(refused.outcome, HttpOutcome::TransportError);
    EXPECT_FALSE(refused.error.empty());

    // A non-HTTP scheme is also refused as a transport error.
    const HttpResponse notHttp = transport.send(post("file:///etc/passwd", ""));
    EXPECT_EQ(notHttp.outcome, HttpOutcome::TransportError);

    StallingServer silent(StallingServer::Mode::Silent);
    HttpRequest quiet = post(silent.baseUrl() + "/", "{}");
    // 150 ms of silence passes the idle time-out long before the 5 s deadline, so the call ends
    // with the time-out text.
    quiet.timeout = 150ms;
    quiet.deadline = 5s;
    const HttpResponse timedOut = transport.send(quiet);
    EXPECT_EQ(timedOut.outcome, HttpOutcome::TransportError);
    EXPECT_EQ(timedOut.error, kRequestTimedOutText);

    quiet.timeout = 5s;
    // With the limits swapped, the deadline passes first; that is its own outcome, with no status
    // and no error text.
    quiet.deadline = 150ms;
    const HttpResponse expired = transport.send(quiet);
    EXPECT_EQ(expired.outcome, HttpOutcome::DeadlineExpired);
    EXPECT_EQ(expired.status, 0);
    EXPECT_TRUE(expired.error.empty());

    // Steady trickling keeps the idle time-out from firing, however loaded the machine; only
    // the deadline ends it.
    StallingServer trickle(StallingServer::Mode::Trickle, 20ms);
    HttpRequest slow = post(trickle.baseUrl() + "/", "{}");
    slow.timeout = 1s;
    // With the trickle set to 20 ms, well inside the 1 s idle time-out, only the 1.2 s deadline
    // can end the call, and the partial body is not kept.
    slow.deadline = 1200ms;
    const HttpResponse trickled = transport.send(slow);
    EXPECT_EQ(trickled.outcome, HttpOutcome::DeadlineExpired);
    EXPECT_TRUE(trickled.body.empty());
    EXPECT_TRUE(trickled.error.empty());

    // A call cancelled before its answer came ends as cancelled, not as a time-out.
    HttpRequest dropped = post(silent.baseUrl() + "/", "{}");
    // The flag is already set when send starts, so the silent server's stall never gets as far as
    // the time-out.
    dropped.cancelled = std::make_shared<std::atomic<bool>>(true);
    const HttpResponse cancelled = transport.send(dropped);
    EXPECT_EQ(cancelled.outcome, HttpOutcome::TransportError);
    EXPECT_EQ(cancelled.error, kRequestCancelledText);
}

TYPED_TEST(RealHttpTransport, AHeaderHoldingCrLfOrNulIsRefusedAndNothingIsSent) {
    StallingServer server(R"({"ok":true})");
    TypeParam transport;
    // Each case hides a second header behind a CR, LF or NUL, in the value or in the name; the NUL
    // case gives an explicit length, so the NUL and the text after it stay in the string.
    const struct {
        const char* name;
        std::string headerName;
        std::string value;
    } cases[] = {
        {"CR LF", "If-None-Match", "\"v1\r\nX-Injected: yes\""},
        {"LF alone", "X-Tvx-Key", "k-1\nX-Injected: yes"},
        {"CR alone", "X-Tvx-Device", "t-1\rX-Injected: yes"},
        {"NUL", "X-Tvx-Key", std::string("k-1\0X-Injected: yes", 20)},
        {"in the name", "X-Injected: yes\r\nX-Tvx-Key", "k-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request = post(server.baseUrl() + "/", "{}");
        request.headers.emplace_back(c.headerName, c.value);
        const HttpResponse refused = transport.send(request);
        EXPECT_EQ(refused.outcome, HttpOutcome::TransportError);
        EXPECT_NE(refused.error.find("holds CR, LF or NUL; the request was not sent"), std::string::npos)
            << refused.error;
        EXPECT_EQ(refused.error.find("X-Injected"), std::string::npos) << "the value stays out of the text";
    }
    // Zero connections: every refusal happened before dialling.
    EXPECT_EQ(server.connections(), 0);

    // The same server takes a sound request, and its headers arrive as they were given.
    const HttpResponse sound = transport.send(post(server.baseUrl() + "/", "{}"));
    EXPECT_EQ(sound.status, 200);
    const auto raw = server.rawRequests();
    ASSERT_EQ(raw.size(), 1u);
    // The raw bytes show the key header exactly as given, with nothing injected.
    EXPECT_NE(raw[0].find("\r\nX-Tvx-Key: k-123\r\n"), std::string::npos) << raw[0];
    EXPECT_EQ(raw[0].find("X-Injected"), std::string::npos) << raw[0];
}

TYPED_TEST(RealHttpTransport, ABodyPastItsCapEndsTheCallWithoutBeingKept) {
    FixtureControlPlane server;
    server.route("/sized", answer(200, std::string(1000, 'x')));
    TypeParam transport;
    HttpRequest request = post(server.baseUrl() + "/sized", "{}");
    // A 1000-byte body under a 1000-byte cap is kept whole; at a cap of 999 the same body ends the
    // call, naming the cap and keeping no body.
    request.maxBodyBytes = 1000;
    const HttpResponse atCap = transport.send(request);
    EXPECT_EQ(atCap.status, 200);
    EXPECT_EQ(atCap.body.size(), 1000u);
    request.maxBodyBytes = 999;
    const HttpResponse overCap = transport.send(request);
    EXPECT_EQ(overCap.outcome, HttpOutcome::TransportError);
    EXPECT_EQ(overCap.error, bodyTooLargeText(999));
    EXPECT_TRUE(overCap.body.empty());

    // A body without a length and without an end: the transfer stops at the cap, so the peer
    // gets rid of no more than the cap and what the sockets between them hold. Only the cap may
    // end these calls: a deadline passing first on a loaded machine would end one without an error.
    StallingServer endless(StallingServer::Mode::Endless);
    HttpRequest pour = post(endless.baseUrl() + "/", "{}");
    pour.deadline.reset();
    pour.timeout = 30s;  // a stall of the peer, not its speed
    // A 1 MiB cap against a server whose body has no length and no end.
    pour.maxBodyBytes = size_t{1} << 20;
    const HttpResponse cut = transport.send(pour);
    EXPECT_EQ(cut.outcome, HttpOutcome::TransportError);
    EXPECT_EQ(cut.error, bodyTooLargeText(size_t{1} << 20));
    // The peer counts what it sent on its own thread, which may not have counted the last piece
    // the client read when the call returns.
    EXPECT_TRUE(testing::waitFor([&] { return endless.bodyBytesSent() > (size_t{1} << 20); }, std::chrono::seconds(10)))
        << endless.bodyBytesSent();
    // Under 24 MiB sent means the cap plus what the socket buffers hold, which shows the transfer
    // stopped reading instead of draining the stream.
    EXPECT_LT(endless.bodyBytesSent(), size_t{24} << 20);

    // A call that sets no cap still has one.
    const size_t before = endless.bodyBytesSent();
    // A default-constructed request's maxBodyBytes is expected to end the call at
    // kDefaultMaxBodyBytes.
    pour.maxBodyBytes = HttpRequest().maxBodyBytes;
    const HttpResponse unset = transport.send(pour);
    EXPECT_EQ(unset.outcome, HttpOutcome::TransportError);
    EXPECT_EQ(unset.error, bodyTooLargeText(kDefaultMaxBodyBytes));
    // Counts only what this second call drew, measured from before it started.
    EXPECT_LT(endless.bodyBytesSent() - before, kDefaultMaxBodyBytes + (size_t{24} << 20));
}

TYPED_TEST(RealHttpTransport, RefusesAnUnverifiedTlsPeer) {
    testing::TempDir dir;
    const auto made = testing::runChild({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1",
                                         "-keyout", dir / "key.pem", "-out", dir / "cert.pem"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const int port = testing::freeLoopbackPort();
    testing::BackgroundProcess server({"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port),
                                       "-cert", dir / "cert.pem", "-key", dir / "key.pem"});
    // Waits until s_server listens, so the failure comes from the certificate and not from a
    // refused connection.
    ASSERT_TRUE(testing::waitForLoopbackPort(port));

    TypeParam transport;
    HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    request.timeout = 5s;
    const HttpResponse response = transport.send(request);
    EXPECT_EQ(response.outcome, HttpOutcome::TransportError);
    EXPECT_NE(response.error.find("certificate"), std::string::npos) << response.error;
}

// The hook's transport takes a peer only under a trusted certificate that names the host it
// dialled, and names that host (never an address) in its handshake.
TEST(BeastHttpTransport, TakesATrustedPeerOnlyUnderTheNameItDialled) {
    testing::TempDir dir;
    const auto certificates = testing::makeUpstreamCertificates(dir.path(), {"DNS:localhost", "IP:127.0.0.1"});
    testing::TlsUpstream upstream(certificates, [](testing::TlsPeer& peer) {
        (void)peer.readHead();
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
        peer.close();
    });
    ASSERT_TRUE(upstream.listening());
    testing::TempDir otherDir;
    const auto otherName = testing::makeUpstreamCertificates(otherDir.path(), {"DNS:other.example"});
    testing::TlsUpstream misnamed(otherName, [](testing::TlsPeer& peer) { peer.close(); });
    ASSERT_TRUE(misnamed.listening());

    ::setenv("SSL_CERT_FILE", certificates.caPath.c_str(), 1);
    BeastHttpTransport transport;
    HttpRequest request;
    request.timeout = 5s;
    request.deadline = 10s;
    const auto port = std::to_string(upstream.port());
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        request.url = "https://" + host + ":" + port + "/v1";
        const HttpResponse response = transport.send(request);
        EXPECT_EQ(response.status, 200) << host << ": " << response.error;
        EXPECT_EQ(response.body, "{}") << host;
    }
    EXPECT_EQ(upstream.serverNames(), (std::vector<std::string>{"localhost", ""}));

    ::setenv("SSL_CERT_FILE", otherName.caPath.c_str(), 1);
    request.url = "https://127.0.0.1:" + std::to_string(misnamed.port()) + "/v1";
    const HttpResponse refused = transport.send(request);
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(refused.outcome, HttpOutcome::TransportError);
    EXPECT_NE(refused.error.find("certificate"), std::string::npos) << refused.error;
}

// A forward proxy on loopback that notes the head of every request: it tunnels CONNECT to the
// loopback port named, and answers any other request itself with "proxied".
class ForwardProxy {
public:
    // If binding or listen fails, port_ stays 0 and no thread starts; the test checks the port
    // before using the proxy.
    ForwardProxy() : listener_(testing::bindLoopback(SOCK_STREAM)) {
        if (!listener_.fd || ::listen(listener_.fd.get(), 16) != 0) return;
        port_ = listener_.port;
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // Shutting the listener down makes the blocked accept4 fail, which ends acceptLoop. The
    // acceptor is joined before the sessions because it is the only thread that appends to
    // sessions_.
    ~ForwardProxy() {
        ::shutdown(listener_.fd.get(), SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& session : sessions_)
            session.join();
    }
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::vector<std::string> heads() const {
        const std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    // One thread per connection, each owning its socket through UniqueFd; a failed accept ends the
    // loop.
    void acceptLoop() {
        while (true) {
            const int fd = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            sessions_.emplace_back([this, fd] { serve(UniqueFd(fd)); });
        }
    }

    // Reads until the blank line that ends the head; a peer that closes first is dropped without a
    // record.
    void serve(UniqueFd client) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            const auto more = testing::receiveSome(client.get(), 4096);
            if (more.empty()) return;
            head += more;
        }
        {
            const std::lock_guard lock(mutex_);
            heads_.push_back(head);
        }
        if (!head.starts_with("CONNECT ")) {
            const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
            (void)::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
            return;
        }
        // The port is read after the first colon in the head: in CONNECT localhost:4433 HTTP/1.1
        // that gives 4433, since stoi stops at the space. The tunnel always dials loopback,
        // whatever host was named.
        const UniqueFd upstream =
            testing::dialLoopback(static_cast<std::uint16_t>(std::stoi(head.substr(head.find(':') + 1))));
        if (!upstream) return;
        const std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)::send(client.get(), established.data(), established.size(), MSG_NOSIGNAL);
        relay(client.get(), upstream.get());
    }

    // Copies bytes both ways until either side ends.
    static void relay(int one, int other) {
        // poll waits up to 10 s; a quiet spell that long, an error, an end of stream or a short
        // send ends the relay.
        pollfd fds[2] = {{one, POLLIN, 0}, {other, POLLIN, 0}};
        char buffer[16384];
        while (::poll(fds, 2, 10000) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0) continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                // Bytes read from one side go to the other side, index 1 - i.
                if (n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }

    testing::LoopbackSocket listener_;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> sessions_;
    mutable std::mutex mutex_;
    // Every request head in arrival order, guarded by mutex_ because the sessions run on their own
    // threads.
    std::vector<std::string> heads_;
};

// The hook's transport goes through the proxy the environment names, as libcurl does for every
// other program: http_proxy for http, https_proxy for https (through a tunnel), no_proxy for the
// hosts that go direct.
TEST(BeastHttpTransport, GoesThroughTheProxyTheEnvironmentNames) {
    testing::TempDir dir;
    const auto certificates = testing::makeUpstreamCertificates(dir.path(), {"DNS:localhost"});
    testing::TlsUpstream upstream(certificates, [](testing::TlsPeer& peer) {
        (void)peer.readHead();
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
        peer.close();
    });
    ASSERT_TRUE(upstream.listening());
    FixtureControlPlane origin;
    origin.route("/v1", answer(200, "direct"));
    ForwardProxy proxy;
    ASSERT_NE(proxy.port(), 0);
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());

    // http_proxy carries credentials in its URL, and https_proxy has no scheme; both forms are
    // expected to work.
    MapEnvironment env{{"http_proxy", "http://user:p%40ss@" + proxyAddress}, {"https_proxy", proxyAddress}};
    ScopedEnvironment scope(env);
    ::setenv("SSL_CERT_FILE", certificates.caPath.c_str(), 1);
    BeastHttpTransport transport;
    HttpRequest plain;
    plain.url = origin.baseUrl() + "/v1?a=b";
    plain.timeout = 5s;
    HttpRequest secure = plain;
    secure.url = "https://localhost:" + std::to_string(upstream.port()) + "/v1";

    // Plain http goes to the proxy as a request with the full URL, which the proxy answers itself;
    // https goes through a CONNECT tunnel to the TLS server.
    EXPECT_EQ(transport.send(plain).body, "proxied");
    EXPECT_EQ(transport.send(secure).body, "{}");
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_TRUE(heads[0].starts_with("GET " + plain.url + " HTTP/1.1\r\n")) << heads[0];
    // The user info in http_proxy must arrive as Basic proxy credentials; the CONNECT made for
    // https_proxy, whose address has none, carries no such header.
    EXPECT_NE(heads[0].find("\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos) << heads[0];
    EXPECT_TRUE(heads[1].starts_with("CONNECT localhost:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n"))
        << heads[1];
    EXPECT_EQ(heads[1].find("Proxy-Authorization"), std::string::npos);
    // The origin saw nothing: both calls went through the proxy.
    EXPECT_TRUE(origin.requests().empty());

    // An entry exempts its host and the hosts below it, not every name that ends in its text.
    env.set("no_proxy", "calhost, .0.0.1");
    EXPECT_EQ(transport.send(secure).body, "{}");
    EXPECT_EQ(transport.send(plain).body, "proxied");
    EXPECT_EQ(proxy.heads().size(), 4u);
    env.set("no_proxy", "example.com, 127.0.0.1,.localhost");
    EXPECT_EQ(transport.send(secure).body, "{}");
    EXPECT_EQ(transport.send(plain).body, "direct");
    EXPECT_EQ(proxy.heads().size(), 4u);

    // HTTP_PROXY is not read (a CGI request can set it), and a proxy of a kind not spoken here
    // fails the call rather than being gone around.
    MapEnvironment upperCase{{"HTTP_PROXY", "http://" + proxyAddress}};
    ScopedEnvironment upperScope(upperCase);
    // Only the lower-case name counts, so this call reaches the origin directly.
    EXPECT_EQ(transport.send(plain).body, "direct");
    MapEnvironment socks{{"all_proxy", "socks5://" + proxyAddress}};
    ScopedEnvironment socksScope(socks);
    const HttpResponse refused = transport.send(plain);
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(refused.outcome, HttpOutcome::TransportError);
    EXPECT_NE(refused.error.find("unsupported proxy"), std::string::npos) << refused.error;
    // The refused call reached neither the proxy nor the origin: the origin holds only the two
    // direct /v1 calls.
    EXPECT_EQ(proxy.heads().size(), 4u);
    EXPECT_EQ(origin.requestsTo("/v1").size(), 2u);
}

TEST(FakeHttpTransport, AnswersFromItsScriptAndSpendsTheClock) {
    ManualClock clock;
    // The fake spends time on this ManualClock instead of waiting.
    FakeHttpTransport fake(&clock);
    FakeHttpAnswer refused;
    refused.error = "connection refused";
    fake.push(scripted(503));
    fake.push(refused);
    // A 40 s delay against a 30 s idle time-out times out and moves the clock by 30 s.
    fake.push(scripted(200, 40s));
    // A 40 s trickle never lets the idle time-out pass, so the 35 s deadline ends it, leaving the
    // clock 30 + 35 = 65 s past before.
    fake.push(scripted(200, 40s, true));
    // 2 s is within both limits, so this call gets its 200.
    fake.push(scripted(200, 2s));

    HttpRequest request = post("http://h/", "{}");
    request.timeout = 30s;
    request.deadline = 35s;
    EXPECT_EQ(fake.send(request).status, 503);
    EXPECT_EQ(fake.send(request).error, "connection refused");
    const TimePoint before = clock.now();
    EXPECT_EQ(fake.send(request).error, kRequestTimedOutText);
    EXPECT_EQ(clock.now() - before, 30s);
    EXPECT_EQ(fake.send(request).outcome, HttpOutcome::DeadlineExpired);
    EXPECT_EQ(clock.now() - before, 65s);
    EXPECT_EQ(fake.send(request).status, 200);
    // The script is empty by now, so this sixth call fails; it is still recorded, which makes 6.
    EXPECT_EQ(fake.send(request).outcome, HttpOutcome::TransportError);
    EXPECT_EQ(fake.requests().size(), 6u);
}

// The checks live in front of every transport, the test double included.
TEST(FakeHttpTransport, RefusesUnsafeHeadersAndLongBodiesLikeTheRealOne) {
    FakeHttpTransport fake;
    fake.push(scripted(200));
    HttpRequest request = post("http://h/", "{}");
    request.headers.emplace_back("If-None-Match", "\"a\r\nb\"");
    EXPECT_EQ(fake.send(request).outcome, HttpOutcome::TransportError);
    // The header is refused before the fake records the request.
    EXPECT_TRUE(fake.requests().empty());

    request.headers.pop_back();
    // The scripted {} is 2 bytes, past a cap of 1; the request is still recorded, so the body
    // check comes after the answer.
    request.maxBodyBytes = 1;
    const HttpResponse tooLong = fake.send(request);
    EXPECT_EQ(tooLong.error, bodyTooLargeText(1));
    EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace tervix::platform
