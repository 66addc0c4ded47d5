#include "ProxyExtension/DNS/DNSFlow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/NetworkExtension/testing/InProcessDriver.h"
#include "ProxyExtension/DNS/DNSProxyProvider.h"
#include "Shared/DiagLog.h"
#include "tests/ProxyExtension/DNSMessages.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace dns_flow_test {
namespace {

using platform::Bytes;
using platform::NEAppProxyUDPFlow;
using platform::NWEndpoint;
using platform::NWHostEndpoint;
using platform::UniqueFd;
using testing::DNSQuery;

// A resolver on a loopback port that answers when the test says so.
class FakeResolver {
public:
    FakeResolver() {
        auto bound = testing::bindLoopback(SOCK_DGRAM);
        fd_ = std::move(bound.fd);
        port_ = bound.port;
    }
    [[nodiscard]] std::string portText() const { return std::to_string(port_); }
    // The next query, or nothing after `timeoutMs`.
    std::optional<Bytes> receive(int timeoutMs = 10000) {
        pollfd ready{fd_.get(), POLLIN, 0};
        if (::poll(&ready, 1, timeoutMs) <= 0) return std::nullopt;
        Bytes query(65536);
        peerLength_ = sizeof peer_;
        const auto got =
            ::recvfrom(fd_.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &peerLength_);
        if (got < 0) return std::nullopt;
        query.resize(static_cast<size_t>(got));
        return query;
    }
    // Answers the last query's sender with the query itself, marked as a response.
    void answer(Bytes query) {
        query[2] |= 0x80;
        ::sendto(fd_.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&peer_), peerLength_);
    }

private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
    sockaddr_storage peer_{};
    socklen_t peerLength_ = 0;
};

// Real connections, each recorded with the host and port it was asked for and sent to the
// fake resolver instead; each finished receive is counted. Shared, so a forward still
// pending when its test ends never touches freed memory.
struct ConnectionLog {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint16_t>> requested;
    std::atomic<int> finished{0};

    size_t count() {
        std::lock_guard lock(mutex);
        return requested.size();
    }
};

class CountingConnection final : public platform::NWUDPConnection {
public:
    CountingConnection(std::uint16_t port, std::shared_ptr<ConnectionLog> log)
        : NWUDPConnection("127.0.0.1", port), log_(std::move(log)) {}
    void receiveMessage(ReceiveCompletion completion) override {
        NWUDPConnection::receiveMessage([log = log_, completion = std::move(completion)](auto reply, auto error) {
            completion(std::move(reply), std::move(error));
            ++log->finished;
        });
    }

private:
    std::shared_ptr<ConnectionLog> log_;
};

DNSFlow::ConnectionFactory recordingFactory(std::shared_ptr<ConnectionLog> log, std::uint16_t resolverPort) {
    return
        [log, resolverPort](const std::string& host, std::uint16_t port) -> std::shared_ptr<platform::NWUDPConnection> {
            {
                std::lock_guard lock(log->mutex);
                log->requested.emplace_back(host, port);
            }
            return std::make_shared<CountingConnection>(resolverPort, log);
        };
}

template <typename Predicate>
bool eventually(Predicate done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

std::vector<std::string> diagLines() {
    DiagLog::flush();
    std::vector<std::string> lines;
    std::istringstream in(platform::fs::readFile(DiagLog::path()).value_or(""));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find(' ') + 1));  // without the time
    return lines;
}

bool hasLine(const std::string& line) {
    const auto lines = diagLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class DNSFlowTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Ends every forward still waiting and every flow's input, so no handler outlives the
        // test: a flow's pending read holds its handler until the input ends.
        for (const auto& flow : flows) {
            flow->endInput();
            // A forward's time-out may be set only after a first advance, so time moves on until
            // the flow's handler is gone.
            EXPECT_TRUE(eventually([&] {
                scheduler.advance(std::chrono::seconds(10));
                return flow.use_count() == 1;
            }));
        }
        DiagLog::flush();
    }
    std::shared_ptr<NEAppProxyUDPFlow> udpFlow() { return flows.emplace_back(NEAppProxyUDPFlow::make({})); }
    DNSFlow::Dependencies dependencies() {
        return {
            .scheduler = &scheduler,
            .connections = recordingFactory(connections, static_cast<std::uint16_t>(std::stoi(resolver.portText())))};
    }

    void writePolicy(bool suppressECH) {
        const std::string folder = sandbox.hostPath("/private/tmp/dev.tervix.setup");
        (void)platform::fs::makeDirectories(folder, 0755);
        (void)platform::fs::replaceFile(
            folder + "/capture-policy.json",
            std::string(R"({"enabled":true,"intercept_hosts":["api.example.test"],"suppress_ech":)") +
                (suppressECH ? "true" : "false") + "}",
            0644);
    }
    std::shared_ptr<DNSProxyProvider> provider() {
        return DNSProxyProvider::make(sandbox.hostPath("/private/tmp/dev.tervix.setup"), dependencies());
    }
    // A started flow whose host test answers `aiHost` for every name.
    std::shared_ptr<NEAppProxyUDPFlow> startedFlow(bool aiHost) {
        auto flow = udpFlow();
        DNSFlow::make(
            flow, [aiHost](const std::string&) { return aiHost; }, platform::Logger("test", "dns"), dependencies())
            ->start();
        return flow;
    }
    NWEndpoint resolverEndpoint() const { return NWHostEndpoint{"127.0.0.1", resolver.portText()}; }

    testing::Sandbox sandbox;
    FakeResolver resolver;
    std::shared_ptr<ConnectionLog> connections = std::make_shared<ConnectionLog>();
    platform::ManualScheduler scheduler;
    std::vector<std::shared_ptr<NEAppProxyUDPFlow>> flows;
};

TEST_F(DNSFlowTest, HeaderOnlyQueryIsForwardedAndTheReplyComesBackFromTheQueriedEndpoint) {
    auto flow = startedFlow(true);
    const Bytes header = {0xab, 0xcd, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    flow->deliver({header, resolverEndpoint()});

    auto query = resolver.receive();
    ASSERT_TRUE(query);
    EXPECT_EQ(*query, header);
    ASSERT_TRUE(eventually([&] { return scheduler.pending() == 1; }));
    scheduler.advance(std::chrono::milliseconds(4900));
    resolver.answer(*query);
    ASSERT_TRUE(eventually([&] { return flow->written().size() == 1; }));
    EXPECT_EQ(flow->written()[0].endpoint, resolverEndpoint());
    EXPECT_EQ(flow->written()[0].data[0], 0xab);
    EXPECT_TRUE(hasLine("[dns] forward ? type=0 -> 127.0.0.1:" + resolver.portText()));
}

TEST_F(DNSFlowTest, ResolverAnsweringAfterTheTimeOutIsDropped) {
    auto flow = startedFlow(false);
    flow->deliver({DNSQuery{.type = 1}.bytes(), resolverEndpoint()});
    auto query = resolver.receive();
    ASSERT_TRUE(query);
    ASSERT_TRUE(eventually([&] { return scheduler.pending() == 1; }));
    scheduler.advance(std::chrono::seconds(6));
    ASSERT_TRUE(eventually([&] { return connections->finished == 1; }));
    resolver.answer(*query);
    // A later query still goes through, so the flow is read on and the late answer is gone.
    flow->deliver({DNSQuery{.id = 7, .type = 1}.bytes(), resolverEndpoint()});
    auto second = resolver.receive();
    ASSERT_TRUE(second);
    resolver.answer(*second);
    ASSERT_TRUE(eventually([&] { return !flow->written().empty(); }));
    ASSERT_EQ(flow->written().size(), 1u);
    EXPECT_EQ(flow->written()[0].data[1], 7);
}

TEST_F(DNSFlowTest, QueriesAreAnsweredOrForwardedByTypeHostAndPolicy) {
    struct Case {
        const char* name;
        bool suppressECH;
        DNSQuery query;
        bool nodata;
        std::string line;
    };
    const Case cases[] = {
        {"https_capture_host", true, DNSQuery{}, true, "NODATA api.example.test type=65"},
        {"svcb_capture_host", true, DNSQuery{.type = 64}, true, "NODATA api.example.test type=64"},
        {"upper_case_capture_host", true, DNSQuery{.labels = {"API", "EXAMPLE", "test"}}, true,
         "NODATA api.example.test type=65"},
        {"https_suppression_off", false, DNSQuery{}, false, "forward api.example.test type=65"},
        {"a_capture_host", true, DNSQuery{.type = 1}, false, "forward api.example.test type=1"},
        {"aaaa_capture_host", true, DNSQuery{.type = 28}, false, "forward api.example.test type=28"},
        {"https_other_host", true, DNSQuery{.labels = {"example", "org"}}, false, "forward example.org type=65"},
        {"control_bytes", true, DNSQuery{.labels = {"a\x01z", "test"}, .type = 1}, false,
         "forward a\\001z.test type=1"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        writePolicy(item.suppressECH);
        auto flow = udpFlow();
        ASSERT_TRUE(provider()->handleNewFlow(flow));
        const auto query = item.query.bytes();
        const size_t before = connections->count();
        flow->deliver({query, resolverEndpoint()});
        if (item.nodata) {
            ASSERT_TRUE(eventually([&] { return !flow->written().empty(); }));
            const auto answer = flow->written()[0];
            EXPECT_EQ(answer.endpoint, resolverEndpoint());
            EXPECT_EQ(answer.data[0], query[0]);
            EXPECT_EQ(answer.data[1], query[1]);
            EXPECT_EQ(answer.data[7], 0);  // ANCOUNT 0
            EXPECT_TRUE(hasLine("[dns] " + item.line));
            EXPECT_EQ(connections->count(), before);
        } else {
            auto forwarded = resolver.receive();
            ASSERT_TRUE(forwarded);
            EXPECT_EQ(*forwarded, query);
            EXPECT_TRUE(hasLine("[dns] " + item.line + " -> 127.0.0.1:" + resolver.portText()));
        }
    }
}

TEST_F(DNSFlowTest, OverLongNameOfACaptureHostIsForwardedNotAnswered) {
    const std::string a63(63, 'a');
    for (const auto& [tail, nodata] : std::vector<std::pair<size_t, bool>>{{44, true}, {45, false}}) {
        SCOPED_TRACE(tail);
        auto flow = startedFlow(true);
        // 192 + (1 + tail) + "api.example.test" (18) + the final zero: 255 or 256 octets.
        const auto query =
            DNSQuery{.labels = {a63, a63, a63, std::string(tail, 'a'), "api", "example", "test"}}.bytes();
        flow->deliver({query, resolverEndpoint()});
        if (nodata) {
            ASSERT_TRUE(eventually([&] { return !flow->written().empty(); }));
            EXPECT_EQ(flow->written()[0].data.size(), 12 + 255 + 4u);
            continue;
        }
        // The resolver answers it as it answers any malformed query; nothing is made up here.
        auto forwarded = resolver.receive();
        ASSERT_TRUE(forwarded);
        EXPECT_EQ(*forwarded, query);
        EXPECT_TRUE(flow->written().empty());
        EXPECT_TRUE(hasLine("[dns] forward ? type=0 -> 127.0.0.1:" + resolver.portText()));
    }
}

TEST_F(DNSFlowTest, CompressedNameAndEmptyPortAreForwardedToPort53) {
    auto flow = startedFlow(true);
    const Bytes compressed = {0, 9, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 65, 0, 1};
    flow->deliver({compressed, NWHostEndpoint{"127.0.0.1", ""}});
    ASSERT_TRUE(resolver.receive());
    ASSERT_EQ(connections->count(), 1u);
    EXPECT_EQ(connections->requested[0], (std::pair<std::string, std::uint16_t>{"127.0.0.1", 53}));
    EXPECT_TRUE(hasLine("[dns] forward ? type=0 -> 127.0.0.1:"));
}

TEST_F(DNSFlowTest, PortTextOutsideThePortRangeMeans53) {
    for (const auto& [text, port] : std::vector<std::pair<std::string, int>>{
             {"", 53}, {"5353", 5353}, {"0", 0}, {"65535", 65535}, {"65536", 53}, {"x53", 53}, {"-1", 53}}) {
        EXPECT_EQ(DNSFlow::parsePort(text), port) << text;
    }
}

TEST_F(DNSFlowTest, DatagramWithoutHostEndpointIsDroppedAndReadingGoesOn) {
    auto flow = startedFlow(false);
    flow->deliver({DNSQuery{.id = 1}.bytes(), NWEndpoint()});
    flow->deliver({DNSQuery{.id = 2}.bytes(), resolverEndpoint()});
    auto forwarded = resolver.receive();
    ASSERT_TRUE(forwarded);
    EXPECT_EQ((*forwarded)[1], 2);
    EXPECT_EQ(connections->count(), 1u);
}

TEST_F(DNSFlowTest, EndedInputStopsReadingWithoutClosingTheFlow) {
    auto flow = startedFlow(false);
    flow->endInput();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flow->deliver({DNSQuery{}.bytes(), resolverEndpoint()});
    EXPECT_FALSE(resolver.receive(200));
    EXPECT_FALSE(flow->isClosed());
}

TEST_F(DNSFlowTest, OpenFailureIsLoggedOnce) {
    auto sink = std::make_shared<platform::CapturingLogSink>();
    platform::setLogSink(sink);
    auto flow = NEAppProxyUDPFlow::make({}, platform::NetworkError{EPERM, "not permitted"});
    DNSFlow::make(
        flow, [](const std::string&) { return false; }, platform::Logger("test", "dns"))
        ->start();
    EXPECT_TRUE(eventually([&] { return sink->contains("dns flow open failed: not permitted"); }));
    platform::setLogSink(nullptr);
}

TEST_F(DNSFlowTest, ForwardsInFlightAreBounded) {
    auto flow = startedFlow(false);
    for (int i = 0; i < 300; ++i)
        flow->deliver({DNSQuery{.id = static_cast<std::uint16_t>(i), .type = 1}.bytes(), resolverEndpoint()});
    ASSERT_TRUE(eventually([&] { return connections->count() >= DNSFlow::kMaxInFlight; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(connections->count(), DNSFlow::kMaxInFlight);
    // Once the forwards time out, room is made again.
    ASSERT_TRUE(eventually([&] { return scheduler.pending() == DNSFlow::kMaxInFlight; }));
    scheduler.advance(std::chrono::seconds(6));
    ASSERT_TRUE(eventually([&] { return connections->finished == static_cast<int>(DNSFlow::kMaxInFlight); }));
    flow->deliver({DNSQuery{.type = 1}.bytes(), resolverEndpoint()});
    EXPECT_TRUE(eventually([&] { return connections->count() == DNSFlow::kMaxInFlight + 1; }));
}

TEST_F(DNSFlowTest, ProviderRefusesTCPAndLogsStartFlowAndStop) {
    writePolicy(true);
    auto sink = std::make_shared<platform::CapturingLogSink>();
    platform::setLogSink(sink);
    auto dns = provider();
    std::promise<std::optional<platform::NetworkError>> started;
    dns->startProxy({}, [&](auto error) { started.set_value(error); });
    EXPECT_EQ(testing::valueWithin(started.get_future()).value_or(platform::NetworkError::fromErrno(ETIMEDOUT)),
              std::nullopt);
    auto tcp = platform::InProcessDriver::makeTCPFlow(NWHostEndpoint{"127.0.0.1", "53"}, std::nullopt);
    EXPECT_FALSE(dns->handleNewFlow(tcp.flow));
    EXPECT_TRUE(dns->handleNewFlow(udpFlow()));
    bool stopped = false;
    dns->stopProxy(3, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
    platform::setLogSink(nullptr);

    const auto lines = diagLines();
    EXPECT_EQ(lines, (std::vector<std::string>{"[dnsproxy] startProxy suppressECH=true", "[dnsproxy] DNS flow arrived",
                                               "[dnsproxy] stopProxy reason=3"}));
    EXPECT_TRUE(sink->contains("Tervix DNS proxy started"));
    EXPECT_TRUE(sink->contains("Tervix DNS proxy stopped (reason=3)"));
    for (const auto& entry : sink->entries()) {
        if (entry.message.starts_with("Tervix DNS proxy")) {
            EXPECT_EQ(entry.subsystem, "dev.tervix.setup.dnsproxy");
            EXPECT_EQ(entry.category, "dns");
            EXPECT_EQ(entry.level, platform::LogLevel::Info);
        }
    }
}

}  // namespace
}  // namespace dns_flow_test
}  // namespace tervix
