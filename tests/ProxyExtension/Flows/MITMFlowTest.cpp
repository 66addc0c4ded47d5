#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "Platform/Dispatch/Scheduler.h"
#include "Platform/Log/Log.h"
#include "Platform/Network/TLSClientConnection.h"
#include "Platform/NetworkExtension/testing/InProcessDriver.h"
#include "Platform/Paths/Paths.h"
#include "ProxyExtension/Flows/MITMFlow.h"
#include "tests/ProxyExtension/H2Frames.h"
#include "tests/ProxyExtension/LoopbackPeer.h"
#include "tests/support/BlockingTlsClient.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsUpstream.h"

namespace tervix {
namespace mitm_flow_test {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::InProcessDriver;
namespace json = platform::json;

constexpr const char* kHost = "api.openai.com";

std::optional<DeviceEnrollment::Enrolled> noEnrolment(const platform::Logger&) {
    return std::nullopt;
}

// A client flow to 127.0.0.1:`port`, opened.
InProcessDriver::ClientFlow openedFlow(const std::string& port) {
    auto made = InProcessDriver::makeTCPFlow(platform::NWHostEndpoint{"127.0.0.1", port}, std::nullopt);
    std::promise<void> opened;
    made.flow->open([&](auto) { opened.set_value(); });
    (void)testing::settlesWithin(opened.get_future());
    return made;
}

// Capture records as the uploader would get them; can be held busy.
class RecordingSink final : public CaptureQueueSink {
public:
    void enqueue(json::Value capture) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !held_; });
        captures_.push_back(std::move(capture));
        changed_.notify_all();
    }
    void enqueueFlow(json::Value flow) override {
        std::lock_guard lock(mutex_);
        flows_.push_back(std::move(flow));
    }
    void hold(bool held) {
        std::lock_guard lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }
    // Waits (bounded) for at least `count` captures; parsing megabytes of answer under the
    // sanitizers on a loaded machine takes a while, and the wait ends as soon as they are in.
    std::vector<json::Value> captures(size_t count = 0) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return captures_.size() >= count; });
        return captures_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::vector<json::Value> captures_;
    std::vector<json::Value> flows_;
};

class MITMFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setLogSink(logs);
        ASSERT_FALSE(ca.ensureCA());
        upstreamCerts = testing::makeUpstreamCertificates(dir.path(), {std::string("DNS:") + kHost});
        ::setenv("SSL_CERT_FILE", upstreamCerts.caPath.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        platform::setLogSink(nullptr);
    }

    // An intercepted flow to 127.0.0.1:`port`, with the application's client handshaking
    // through it (trusting `trustFile`, the device CA by default).
    struct Running {
        InProcessDriver::ClientFlow made;
        std::unique_ptr<testing::BlockingTlsClient> app;
        bool handshook = false;
        std::future<MITMFlow::Outcome> outcome;
        Bytes clientHello;
    };
    Running intercept(std::uint16_t port, std::string trustFile = {}, MITMFlow::Options options = {}) {
        Running running;
        running.made = openedFlow(std::to_string(port));
        if (trustFile.empty()) trustFile = platform::paths::hostPath(TervixCA::caPemPath);
        running.app = std::make_unique<testing::BlockingTlsClient>(running.made.client.get(), trustFile, kHost);
        auto handshake = std::async(std::launch::async, [&] { return running.app->handshake(); });
        std::promise<Bytes> first;
        running.made.flow->readData([&](std::optional<Bytes> data, auto) { first.set_value(data.value_or(Bytes{})); });
        running.clientHello = testing::valueWithin(first.get_future()).value_or(Bytes{});
        auto outcome = std::make_shared<std::promise<MITMFlow::Outcome>>();
        running.outcome = outcome->get_future();
        auto flow = MITMFlow::make(running.made.flow, kHost, std::to_string(port), running.clientHello, ca, "curl",
                                   "OpenAI", capture, log, std::move(options));
        flow->start([outcome](MITMFlow::Outcome result) { outcome->set_value(result); });
        running.handshook = handshake.get();
        return running;
    }

    // A real ClientHello, taken from a client that goes no further; empty if none came.
    static Bytes abandonedClientHello() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
        platform::UniqueFd helloSide(pair[0]), captured(pair[1]);
        testing::BlockingTlsClient hello(helloSide.get(), platform::paths::hostPath(TervixCA::caPemPath), kHost);
        auto abandoned = std::async(std::launch::async, [&] { return hello.handshake(); });
        const std::string got = testing::receiveSome(captured.get(), 16384);
        const Bytes clientHello(got.begin(), got.end());
        captured.reset();
        EXPECT_FALSE(abandoned.get());
        return clientHello;
    }

    std::shared_ptr<platform::CapturingLogSink> logs = std::make_shared<platform::CapturingLogSink>();
    testing::Sandbox sandbox;
    testing::TempDir dir;
    TervixCA ca{noEnrolment, platform::systemClock()};
    testing::UpstreamCertificates upstreamCerts;
    RecordingSink sink;
    CaptureQueue capture{sink, platform::systemClock()};
    platform::Logger log{"dev.tervix.setup.proxymonitor", "proxy"};
};

const std::string kJsonAnswer =
    R"({"choices":[{"message":{"role":"assistant","content":"Hello there"}}],"usage":{"prompt_tokens":7,"completion_tokens":2}})";

std::string post(std::string_view body, std::string_view extraHeaders = "") {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com\r\n" + std::string(extraHeaders) +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

std::string jsonResponse(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
}

TEST_F(MITMFlowTest, RewritesAcceptEncodingAndCapturesTwoExchangesOnOneConnection) {
    std::mutex mutex;
    std::vector<std::string> seen;  // each request as the server got it
    testing::TlsUpstream upstream(upstreamCerts, [&](testing::TlsPeer& peer) {
        for (int i = 0; i < 2; ++i) {
            auto head = peer.readHead();
            const auto at = head.find("Content-Length: ");
            const auto body = peer.read(std::stoul(head.substr(at + 16)));
            {
                std::lock_guard lock(mutex);
                seen.push_back(head + body);
            }
            peer.write(jsonResponse(kJsonAnswer));
        }
        peer.readSome();  // the connection stays open until the client has ended
    });
    auto running = intercept(upstream.port());
    ASSERT_TRUE(running.handshook);
    const std::string first =
        R"({"model":"m1","messages":[{"role":"user","content":"Accept-Encoding: gzip, deflate, br"}]})";
    const std::string second = R"({"model":"m2","messages":[{"role":"user","content":"again"}]})";
    ASSERT_TRUE(running.app->send(post(first, "Accept-Encoding: gzip, deflate, br\r\n")));
    EXPECT_EQ(running.app->read(jsonResponse(kJsonAnswer).size()), jsonResponse(kJsonAnswer));
    ASSERT_TRUE(running.app->send(post(second, "accept-encoding: br\r\n")));
    EXPECT_EQ(running.app->read(jsonResponse(kJsonAnswer).size()), jsonResponse(kJsonAnswer));
    // The plain JSON answer of the first went out when the second request came.
    EXPECT_EQ(sink.captures(1).size(), 1u);
    ::shutdown(running.made.client.get(), SHUT_WR);
    ASSERT_EQ(running.outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.outcome.get(), MITMFlow::Outcome::captured(2));

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], post(first, "Accept-Encoding: identity" + std::string(9, ' ') + "\r\n"));
    EXPECT_EQ(seen[1], post(second, "accept-encoding: br\r\n"));
    const auto records = sink.captures(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["model"], "m1");
    EXPECT_EQ(records[0]["response_body"]["text"], "Hello there");
    EXPECT_EQ(records[0]["prompt_tokens"], 7);
    EXPECT_EQ(records[1]["model"], "m2");
    EXPECT_EQ(records[1]["path"], "/v1/chat/completions");
}

TEST_F(MITMFlowTest, CapturesPostsWithWholeBodiesNotGetsAndEmitsStreamsAtTheirEnd) {
    const std::string stream =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\ndata: [DONE]\n\n";
    std::promise<void> release;
    auto released = release.get_future().share();
    testing::TlsUpstream upstream(upstreamCerts, [&](testing::TlsPeer& peer) {
        peer.readHead();  // the GET
        peer.write(jsonResponse("{}"));
        auto head = peer.readHead();
        peer.read(std::stoul(head.substr(head.find("Content-Length: ") + 16)));
        peer.write(stream);
        released.wait_for(10s);  // the connection stays open until the test has seen the capture
    });
    auto running = intercept(upstream.port());
    ASSERT_TRUE(running.handshook);
    ASSERT_TRUE(running.app->send("GET /v1/models HTTP/1.1\r\nHost: api.openai.com\r\n\r\n"));
    EXPECT_EQ(running.app->read(jsonResponse("{}").size()), jsonResponse("{}"));
    // A large prompt in three writes.
    const std::string body =
        R"({"model":"m1","messages":[{"role":"user","content":")" + std::string(200000, 'q') + "\"}]}";
    const auto whole = post(body);
    const size_t headSize = whole.find("\r\n\r\n") + 4;
    ASSERT_TRUE(running.app->send(whole.substr(0, headSize + 10)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(running.app->send(whole.substr(headSize + 10, 100000)));
    ASSERT_TRUE(running.app->send(whole.substr(headSize + 10 + 100000)));
    EXPECT_EQ(running.app->read(stream.size()), stream);
    // Emitted at the stream's end, before the connection closes.
    const auto records = sink.captures(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["method"], "POST");
    EXPECT_EQ(records[0]["request_body"]["messages"][0]["content"].get<std::string>().size(), 200000u);
    EXPECT_EQ(records[0]["response_body"]["text"], "Hi");
    release.set_value();
    // The server closing first closes the client too.
    EXPECT_EQ(running.app->readToEnd(), "");
    ASSERT_EQ(running.outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.outcome.get(), MITMFlow::Outcome::captured(1));
    EXPECT_TRUE(logs->contains("flow closed for api.openai.com"));
}

TEST_F(MITMFlowTest, ClientHalfCloseStillGetsTheAnswer) {
    testing::TlsUpstream upstream(upstreamCerts, [&](testing::TlsPeer& peer) {
        auto head = peer.readHead();
        peer.read(std::stoul(head.substr(head.find("Content-Length: ") + 16)));
        // The client's end reaches the server before the answer goes out.
        if (!peer.readSome().empty()) return;
        peer.write(jsonResponse(kJsonAnswer));
    });
    auto running = intercept(upstream.port());
    ASSERT_TRUE(running.handshook);
    ASSERT_TRUE(running.app->send(post(R"({"model":"m1"})")));
    ::shutdown(running.made.client.get(), SHUT_WR);
    EXPECT_EQ(running.app->readToEnd(), jsonResponse(kJsonAnswer));
    ASSERT_EQ(running.outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.outcome.get(), MITMFlow::Outcome::captured(1));
    const auto records = sink.captures(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["response_body"]["text"], "Hello there");
}

TEST_F(MITMFlowTest, ServerThatStaysOpenAfterTheClientEndedIsClosedAfterTheGrace) {
    std::promise<void> sawEnd;
    std::promise<void> release;
    auto released = release.get_future().share();
    testing::TlsUpstream upstream(upstreamCerts, [&](testing::TlsPeer& peer) {
        auto head = peer.readHead();
        peer.read(std::stoul(head.substr(head.find("Content-Length: ") + 16)));
        peer.write(jsonResponse(kJsonAnswer));
        if (peer.readSome().empty()) sawEnd.set_value();
        released.wait_for(10s);
    });
    auto scheduler = std::make_shared<platform::ManualScheduler>();
    MITMFlow::Options options;
    options.scheduler = scheduler;
    options.clientEndGrace = 5s;
    auto running = intercept(upstream.port(), {}, options);
    ASSERT_TRUE(running.handshook);
    ASSERT_TRUE(running.app->send(post(R"({"model":"m1"})")));
    EXPECT_EQ(running.app->read(jsonResponse(kJsonAnswer).size()), jsonResponse(kJsonAnswer));
    ::shutdown(running.made.client.get(), SHUT_WR);
    ASSERT_EQ(sawEnd.get_future().wait_for(10s), std::future_status::ready);
    scheduler->advance(4s);
    EXPECT_EQ(running.outcome.wait_for(0s), std::future_status::timeout);
    scheduler->advance(1s);
    ASSERT_EQ(running.outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.outcome.get(), MITMFlow::Outcome::captured(1));
    EXPECT_EQ(running.app->readToEnd(), "");
    release.set_value();
}

// An upstream that never reads on its own: each send stays in flight until the test completes
// it, and its receive waits until the test ends the server's stream.
class HeldUpstream final : public platform::NWConnection {
public:
    HeldUpstream() : NWConnection("127.0.0.1", 443) {}
    void setStateUpdateHandler(StateHandler) override {}
    void start(std::shared_ptr<platform::DispatchQueue>) override {}
    void send(Bytes content, SendCompletion completion) override {
        std::lock_guard lock(mutex_);
        if (inFlight_) ++overlapping_;
        received_.append(content.begin(), content.end());
        inFlight_ = std::move(completion);
        changed_.notify_all();
    }
    void sendFinal(SendCompletion completion) override {
        std::lock_guard lock(mutex_);
        if (inFlight_) ++overlapping_;
        ended_ = true;
        changed_.notify_all();
        if (completion) platform::DispatchQueue::global()->async([completion] { completion(std::nullopt); });
    }
    void receive(size_t, size_t, ReceiveCompletion completion) override {
        std::lock_guard lock(mutex_);
        receiving_ = std::move(completion);
        changed_.notify_all();
    }
    void cancel() override { endStream(); }

    // Waits (bounded) for the next send and completes it; gives the bytes sent so far.
    std::optional<size_t> completeNext() {
        SendCompletion completion;
        size_t relayed = 0;
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, 10s, [&] { return inFlight_ != nullptr; })) return std::nullopt;
            completion = std::exchange(inFlight_, nullptr);
            relayed = received_.size();
        }
        platform::DispatchQueue::global()->async([completion] { completion(std::nullopt); });
        return relayed;
    }
    // Waits (bounded) until the flow is receiving.
    bool awaitReceive() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return receiving_ != nullptr; });
    }
    // Answers the next receive with `bytes` as one read.
    bool deliver(std::string_view bytes) {
        if (!awaitReceive()) return false;
        ReceiveCompletion receiving;
        {
            std::lock_guard lock(mutex_);
            receiving = std::exchange(receiving_, nullptr);
        }
        platform::DispatchQueue::global()->async(
            [receiving, read = Bytes(bytes.begin(), bytes.end())] { receiving(read, false, std::nullopt); });
        return true;
    }
    void endStream() {
        ReceiveCompletion receiving;
        {
            std::lock_guard lock(mutex_);
            receiving = std::exchange(receiving_, nullptr);
        }
        if (receiving)
            platform::DispatchQueue::global()->async([receiving] { receiving(std::nullopt, true, std::nullopt); });
    }
    size_t overlapping() {
        std::lock_guard lock(mutex_);
        return overlapping_;
    }
    // Waits (bounded) for the final send.
    bool awaitEnd() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return ended_; });
    }
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    SendCompletion inFlight_;
    ReceiveCompletion receiving_;
    std::string received_;
    size_t overlapping_ = 0;
    bool ended_ = false;
};

TEST_F(MITMFlowTest, ClientFasterThanTheServerWaitsForEachSend) {
    auto held = std::make_shared<HeldUpstream>();
    MITMFlow::Options options;
    options.upstream = [held](const std::string&, std::uint16_t, const std::string&) { return held; };
    auto running = intercept(443, {}, options);
    ASSERT_TRUE(running.handshook);
    const std::string sent(2 << 20, 'x');
    std::thread application([&] {
        for (size_t at = 0; at < sent.size(); at += 65536)
            running.app->send(std::string_view(sent).substr(at, 65536));
        ::shutdown(running.made.client.get(), SHUT_WR);
    });
    size_t sends = 0;
    while (const auto relayed = held->completeNext()) {
        ++sends;
        if (*relayed == sent.size()) break;
    }
    application.join();
    // Never a second chunk in flight while the server has not taken the first: the client
    // is held back by its own socket, not buffered by the extension.
    EXPECT_EQ(held->overlapping(), 0u);
    EXPECT_GT(sends, 8u);
    EXPECT_TRUE(held->received() == sent);
    // The client's end goes on to the server, and the flow waits for the server's.
    EXPECT_TRUE(held->awaitEnd());
    EXPECT_EQ(running.outcome.wait_for(0s), std::future_status::timeout);
    held->endStream();
    ASSERT_EQ(running.outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.outcome.get(), MITMFlow::Outcome::captured(0));
}

TEST_F(MITMFlowTest, StreamedAnswerWhoseLastReadIsFullIsEmittedAtTheNextReadOrAtClose) {
    // An answer of exactly one full read, its end marker in the last bytes.
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";
    const std::string marker = "data: [DONE]\n\n";
    answer += std::string(MITMFlow::kMaxReceive - answer.size() - marker.size(), '\n') + marker;
    size_t emitted = 0;
    for (const bool anotherRead : {true, false}) {
        SCOPED_TRACE(anotherRead ? "another read follows" : "the server ends");
        auto held = std::make_shared<HeldUpstream>();
        MITMFlow::Options options;
        options.upstream = [held](const std::string&, std::uint16_t, const std::string&) { return held; };
        auto running = intercept(443, {}, options);
        ASSERT_TRUE(running.handshook);
        ASSERT_TRUE(running.app->send(post(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})")));
        ASSERT_TRUE(held->completeNext());
        ASSERT_TRUE(held->deliver(answer));
        EXPECT_EQ(running.app->read(answer.size()), answer);
        if (anotherRead) {
            ASSERT_TRUE(held->deliver("\r\n"));
            EXPECT_EQ(sink.captures(emitted + 1).size(), emitted + 1);
            EXPECT_EQ(running.outcome.wait_for(0s), std::future_status::timeout);
        }
        ASSERT_TRUE(held->awaitReceive());
        held->endStream();
        ASSERT_EQ(running.outcome.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(running.outcome.get(), MITMFlow::Outcome::captured(1));
        // Not emitted with an empty answer at close because its last read was never parsed.
        auto records = sink.captures(++emitted);
        ASSERT_EQ(records.size(), emitted);
        EXPECT_EQ(records.back()["response_body"]["text"], "Hi");
    }
}

TEST_F(MITMFlowTest, Http2ConnectionGoesThroughTheAssembler) {
    namespace h2 = testing::h2;
    const std::string request = std::string(HTTP2Assembler::preface()) + h2::frame(h2::kSettings, 0, 0, "") +
                                h2::frame(h2::kHeaders, h2::kEndHeaders, 1, h2::requestBlock("POST", "/v1/messages")) +
                                h2::frame(h2::kData, h2::kEndStream, 1, R"({"model":"m1","messages":[]})");
    // ":status 200" from the static table, then the answer.
    const std::string response = h2::frame(h2::kSettings, 0, 0, "") +
                                 h2::frame(h2::kHeaders, h2::kEndHeaders, 1, std::string(1, '\x88')) +
                                 h2::frame(h2::kData, h2::kEndStream, 1, kJsonAnswer);
    testing::TlsUpstream upstream(upstreamCerts, [&](testing::TlsPeer& peer) {
        peer.read(request.size());
        peer.write(response);
    });
    auto running = intercept(upstream.port());
    ASSERT_TRUE(running.handshook);
    ASSERT_TRUE(running.app->send(request.substr(0, 30)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(running.app->send(request.substr(30)));
    EXPECT_EQ(running.app->readToEnd(), response);
    ASSERT_EQ(running.outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.outcome.get(), MITMFlow::Outcome::captured(1));
    EXPECT_EQ(logs->count("http/2 flow api.openai.com process=curl"), 1u);
    const auto records = sink.captures(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["path"], "/v1/messages");
    EXPECT_EQ(records[0]["response_body"]["text"], "Hello there");
}

TEST_F(MITMFlowTest, RefusedLeafIsPinnedAndTheClientHelloReachesTheRealServer) {
    testing::LoopbackServer server;
    testing::TempDir other;
    const auto stranger = testing::makeUpstreamCertificates(other.path(), {"DNS:elsewhere.test"});
    auto running = intercept(server.port(), stranger.caPath);
    EXPECT_FALSE(running.handshook);
    ASSERT_EQ(running.outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.outcome.get(), MITMFlow::Outcome::pinned());
    // The relay's connection carries the client's hello. The one dialled for the interception,
    // when its dial began before the refusal, may arrive before or after it, and ends without
    // the hello.
    const std::string hello(running.clientHello.begin(), running.clientHello.end());
    bool relayed = false;
    for (int connection = 0; connection < 2 && !relayed; ++connection) {
        auto accepted = server.accept();
        ASSERT_TRUE(accepted) << "no connection carried the client's hello";
        const std::string got = testing::receiveExactly(accepted.get(), hello.size());
        relayed = got == hello;
        if (!relayed) {
            EXPECT_EQ(testing::receiveToEnd(accepted.get()).find(hello), std::string::npos);
        }
    }
    EXPECT_TRUE(relayed);
}

TEST_F(MITMFlowTest, HostWithoutALeafIsRelayedUnchangedAndItsDialledConnectionLetGo) {
    testing::LoopbackServer server;
    const Bytes clientHello = abandonedClientHello();
    ASSERT_FALSE(clientHello.empty());
    auto made = openedFlow(server.portText());
    std::promise<MITMFlow::Outcome> outcome;
    // No leaf is made for a name that is not one.
    auto flow =
        MITMFlow::make(made.flow, "bad host", server.portText(), clientHello, ca, "curl", "OpenAI", capture, log);
    flow->start([&](MITMFlow::Outcome result) { outcome.set_value(result); });
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), MITMFlow::Outcome::pinned());

    // The upstream was dialled before the leaf was asked for: that connection ends without the
    // client's hello, which the relay's own carries.
    const std::string hello(clientHello.begin(), clientHello.end());
    int relayed = 0;
    int letGo = 0;
    for (int connection = 0; connection < 2; ++connection) {
        auto accepted = server.accept();
        ASSERT_TRUE(accepted);
        const std::string got = testing::receiveExactly(accepted.get(), hello.size());
        if (got == hello) {
            ++relayed;
        } else {
            // Ended: whatever TLS it began is all that came.
            EXPECT_EQ((got + testing::receiveToEnd(accepted.get())).find(hello), std::string::npos);
            ++letGo;
        }
    }
    EXPECT_EQ(relayed, 1);
    EXPECT_EQ(letGo, 1);
}

TEST_F(MITMFlowTest, RelayKeepsMovingWhileTheCaptureQueueIsBusy) {
    const std::string big(3 << 20, 'z');
    testing::TlsUpstream upstream(upstreamCerts, [&](testing::TlsPeer& peer) {
        for (int i = 0; i < 2; ++i) {
            auto head = peer.readHead();
            peer.read(std::stoul(head.substr(head.find("Content-Length: ") + 16)));
            peer.write(jsonResponse(big));
        }
    });
    auto running = intercept(upstream.port());
    ASSERT_TRUE(running.handshook);
    sink.hold(true);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(running.app->send(post(R"({"model":"m1"})")));
        EXPECT_EQ(running.app->read(jsonResponse(big).size()).size(), jsonResponse(big).size());
    }
    sink.hold(false);
    ::shutdown(running.made.client.get(), SHUT_WR);
    ASSERT_EQ(running.outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(running.outcome.get(), MITMFlow::Outcome::captured(2));
}

// Exchange `i` of a connection: a prompt and a streamed answer that both name it.
std::string numberedPrompt(int i, size_t size) {
    const std::string head = R"({"model":"m1","messages":[{"role":"user","content":"prompt-)" + std::to_string(i) + " ";
    return head + std::string(size > head.size() + 4 ? size - head.size() - 4 : 0, 'p') + "\"}]}";
}
std::string numberedAnswer(int i) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
           std::to_string(60 + std::to_string(i).size()) +
           "\r\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"answer-" + std::to_string(i) +
           "\"}}]}\n\ndata: [DONE]\n\n";
}

TEST_F(MITMFlowTest, ParserFarBehindStopsCaptureForTheConnectionWithoutSplicingRecords) {
    constexpr int kExchanges = 24;
    constexpr size_t kPromptSize = 1 << 20;
    testing::TlsUpstream upstream(upstreamCerts, [&](testing::TlsPeer& peer) {
        for (int i = 0; i < kExchanges; ++i) {
            auto head = peer.readHead();
            if (head.empty()) return;
            peer.read(std::stoul(head.substr(head.find("Content-Length: ") + 16)));
            peer.write(numberedAnswer(i));
        }
    });
    auto running = intercept(upstream.port());
    ASSERT_TRUE(running.handshook);
    // The parser stalls on the first record while every later exchange is relayed.
    sink.hold(true);
    for (int i = 0; i < kExchanges; ++i) {
        ASSERT_TRUE(running.app->send(post(numberedPrompt(i, i == 0 ? 100 : kPromptSize))));
        ASSERT_EQ(running.app->read(numberedAnswer(i).size()), numberedAnswer(i));
    }
    sink.hold(false);
    ::shutdown(running.made.client.get(), SHUT_WR);
    // The parser works through the backlog it was held behind first: slow under the sanitizers.
    ASSERT_EQ(running.outcome.wait_for(120s), std::future_status::ready);
    const auto outcome = running.outcome.get();
    const auto records = sink.captures(static_cast<size_t>(outcome.count));
    ASSERT_EQ(records.size(), static_cast<size_t>(outcome.count));
    // Only the exchanges read before the first dropped copy, each whole and with its own answer.
    EXPECT_GE(records.size(), 1u);
    EXPECT_LT(records.size(), static_cast<size_t>(kExchanges) - 4);
    for (size_t i = 0; i < records.size(); ++i) {
        const auto prompt = records[i]["request_body"]["messages"][0]["content"].get<std::string>();
        EXPECT_TRUE(prompt.starts_with("prompt-" + std::to_string(i) + " ")) << prompt.substr(0, 20);
        EXPECT_EQ(records[i]["response_body"]["text"], "answer-" + std::to_string(i));
    }
    EXPECT_EQ(logs->count("capture stopped for api.openai.com: the parser fell more than 16 MiB behind"), 1u);
}

// The platform's TLS client, dialled only once the first request has been handed to it, so
// that its failure cannot come before the client's bytes have been read.
class DialOnFirstSend final : public platform::NWConnection {
public:
    explicit DialOnFirstSend(std::shared_ptr<platform::NWConnection> inner)
        : NWConnection(inner->host(), inner->port()), inner_(std::move(inner)) {}
    void setStateUpdateHandler(StateHandler handler) override { inner_->setStateUpdateHandler(std::move(handler)); }
    void start(std::shared_ptr<platform::DispatchQueue> queue) override {
        std::lock_guard lock(mutex_);
        queue_ = std::move(queue);
    }
    void send(Bytes content, SendCompletion completion) override {
        inner_->send(std::move(content), std::move(completion));
        std::shared_ptr<platform::DispatchQueue> queue;
        {
            std::lock_guard lock(mutex_);
            queue = std::exchange(queue_, nullptr);
        }
        if (queue) inner_->start(std::move(queue));
    }
    void sendFinal(SendCompletion completion) override { inner_->sendFinal(std::move(completion)); }
    void receive(size_t minimum, size_t maximum, ReceiveCompletion completion) override {
        inner_->receive(minimum, maximum, std::move(completion));
    }
    void cancel() override { inner_->cancel(); }

private:
    const std::shared_ptr<platform::NWConnection> inner_;
    std::mutex mutex_;
    std::shared_ptr<platform::DispatchQueue> queue_;
};

// The upstream the flow dials, watched: whether it has been started and whether it failed.
// Its start can wait for the dial to fail, so the failure comes before the client's handshake.
class WatchedUpstream final : public platform::NWConnection {
public:
    WatchedUpstream(std::shared_ptr<platform::NWConnection> inner, bool startWaitsForFailure)
        : NWConnection(inner->host(), inner->port()), inner_(std::move(inner)), waits_(startWaitsForFailure) {}
    void setStateUpdateHandler(StateHandler handler) override {
        inner_->setStateUpdateHandler([this, handler](State state, std::optional<platform::NetworkError> error) {
            if (state == State::failed) failed_.set_value();
            handler(state, std::move(error));
        });
    }
    void start(std::shared_ptr<platform::DispatchQueue> queue) override {
        started_ = true;
        inner_->start(std::move(queue));
        if (waits_) (void)failedFuture_.wait_for(10s);
    }
    void send(Bytes content, SendCompletion completion) override {
        inner_->send(std::move(content), std::move(completion));
    }
    void sendFinal(SendCompletion completion) override { inner_->sendFinal(std::move(completion)); }
    void receive(size_t minimum, size_t maximum, ReceiveCompletion completion) override {
        inner_->receive(minimum, maximum, std::move(completion));
    }
    void cancel() override { inner_->cancel(); }
    [[nodiscard]] bool started() const { return started_; }

private:
    const std::shared_ptr<platform::NWConnection> inner_;
    const bool waits_;
    std::atomic<bool> started_{false};
    std::promise<void> failed_;
    std::shared_future<void> failedFuture_ = failed_.get_future().share();
};

TEST_F(MITMFlowTest, UpstreamIsDialledDuringTheClientsHandshakeAndClosedWhenTheClientIsPinned) {
    std::promise<void> handshaken;
    std::promise<std::string> afterwards;
    std::atomic<int> sessions{0};
    testing::TlsUpstream upstream(upstreamCerts, [&](testing::TlsPeer& peer) {
        if (sessions++ != 0) return;
        handshaken.set_value();
        afterwards.set_value(peer.readSome());
    });
    const Bytes clientHello = abandonedClientHello();
    ASSERT_FALSE(clientHello.empty());

    // The flow's client sends nothing past its ClientHello: its handshake never completes.
    auto made = openedFlow(std::to_string(upstream.port()));
    std::shared_ptr<WatchedUpstream> dialled;
    MITMFlow::Options options;
    options.upstream = [&](const std::string& address, std::uint16_t port, const std::string& tlsHost) {
        dialled =
            std::make_shared<WatchedUpstream>(platform::TLSClientConnection::create(address, port, tlsHost), false);
        return dialled;
    };
    std::promise<MITMFlow::Outcome> outcome;
    auto flow = MITMFlow::make(made.flow, kHost, std::to_string(upstream.port()), clientHello, ca, "curl", "OpenAI",
                               capture, log, std::move(options));
    flow->start([&](MITMFlow::Outcome result) { outcome.set_value(result); });
    ASSERT_EQ(handshaken.get_future().wait_for(10s), std::future_status::ready)
        << "the upstream's handshake waited for the client's";
    EXPECT_EQ(upstream.serverNames(), std::vector<std::string>{kHost});

    // The client gives up: it is relayed unchanged, and the connection dialled for it is closed unused.
    ::shutdown(made.client.get(), SHUT_RDWR);
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), MITMFlow::Outcome::pinned());
    auto unused = afterwards.get_future();
    ASSERT_EQ(unused.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(unused.get(), "");
    EXPECT_FALSE(logs->contains("upstream failed"));
}

TEST_F(MITMFlowTest, UnverifiedUpstreamClosesTheClientAndSendsNothingOn) {
    testing::TempDir other;
    const auto wrongName = testing::makeUpstreamCertificates(other.path(), {"DNS:not-openai.test"});
    std::atomic<int> requests{0};
    testing::TlsUpstream upstream(wrongName, [&](testing::TlsPeer& peer) {
        if (!peer.readSome().empty()) ++requests;
    });
    ::setenv("SSL_CERT_FILE", wrongName.caPath.c_str(), 1);
    struct Case {
        const char* what;
        std::function<std::shared_ptr<platform::NWConnection>(std::shared_ptr<platform::NWConnection>)> wrap;
        bool sendsRequest;
        std::int64_t captured;
    };
    const Case cases[] = {
        // The client's request is read before the upstream fails: it is recorded, with no answer.
        {"failure after the request", [](auto tls) { return std::make_shared<DialOnFirstSend>(std::move(tls)); }, true,
         1},
        // The client's session is still made with the leaf, then ends without an answer.
        {"failure before the client's handshake",
         [](auto tls) { return std::make_shared<WatchedUpstream>(std::move(tls), true); }, false, 0},
    };
    size_t failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MITMFlow::Options options;
        options.upstream = [&](const std::string& address, std::uint16_t port, const std::string& tlsHost) {
            return c.wrap(platform::TLSClientConnection::create(address, port, tlsHost));
        };
        auto running = intercept(upstream.port(), {}, options);
        ASSERT_TRUE(running.handshook);
        if (c.sendsRequest) running.app->send(post(R"({"model":"m1"})"));
        EXPECT_EQ(running.app->readToEnd(), "");
        ASSERT_EQ(running.outcome.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(running.outcome.get(), MITMFlow::Outcome::captured(c.captured));
        EXPECT_EQ(logs->count("upstream failed: certificate verify failed"), ++failures);
    }
    EXPECT_EQ(requests.load(), 0);
}

TEST_F(MITMFlowTest, ResponseIsKeptUpToFourMebibytesAndOneRead) {
    // 10 characters of answer per event; 6 MiB of events, the end marker past 4 MiB.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
    const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"0123456789\"}}]}\n\n";
    std::string stream = head;
    while (stream.size() < (size_t{6} << 20))
        stream += event;
    stream += "data: [DONE]\n\n";
    testing::TlsUpstream upstream(upstreamCerts, [&](testing::TlsPeer& peer) {
        auto request = peer.readHead();
        peer.read(std::stoul(request.substr(request.find("Content-Length: ") + 16)));
        peer.write(stream);
        peer.readSome();  // open until the client has ended
    });
    auto running = intercept(upstream.port());
    ASSERT_TRUE(running.handshook);
    ASSERT_TRUE(running.app->send(post(R"({"model":"m","messages":[{"role":"user","content":"long"}]})")));
    EXPECT_EQ(running.app->read(stream.size()).size(), stream.size());
    ::shutdown(running.made.client.get(), SHUT_WR);
    // The parser may still be working through megabytes of events: slow under the sanitizers.
    ASSERT_EQ(running.outcome.wait_for(120s), std::future_status::ready);
    const auto records = sink.captures(1);
    ASSERT_EQ(records.size(), 1u);
    // Bytes are appended while fewer than 4,194,304 are held, so one read of at most 64 KiB
    // can go past that; the events wholly inside are the answer.
    const size_t text = records[0]["response_body"]["text"].get<std::string>().size();
    const size_t least = (4'194'304 - head.size()) / event.size() * 10;
    const size_t most = (4'194'303 + 65'536 - head.size()) / event.size() * 10;
    EXPECT_GE(text, least);
    EXPECT_LE(text, most);
}

}  // namespace
}  // namespace mitm_flow_test
}  // namespace tervix
