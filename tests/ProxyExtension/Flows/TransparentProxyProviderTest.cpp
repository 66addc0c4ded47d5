#include "ProxyExtension/Flows/TransparentProxyProvider.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "Platform/Dispatch/Scheduler.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/testing/InProcessDriver.h"
#include "Platform/Process/AuditToken.h"
#include "ProxyExtension/CA/TervixCA.h"
#include "Shared/DiagLog.h"
#include "tests/ProxyExtension/ClientHelloRecord.h"
#include "tests/ProxyExtension/LoopbackPeer.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {

using platform::Bytes;
using platform::InProcessDriver;
using platform::NWHostEndpoint;

using testing::clientHello;

class TransparentProxyProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setLogSink(logs);
        TransparentProxyProvider::Dependencies dependencies;
        dependencies.scheduler = &scheduler;
        dependencies.ca = &ca;
        dependencies.flushUploads = [this] { ++flushes; };
        dependencies.observeClaimedFlow = [this](const TransparentProxyProvider::ClaimedFlow& flow) {
            claimed.set_value(flow);
        };
        provider = TransparentProxyProvider::make(dependencies);
        driver->attach(provider);
    }
    void TearDown() override {
        DiagLog::flush();
        platform::setLogSink(nullptr);
    }

    std::optional<platform::NetworkError> start() {
        std::promise<std::optional<platform::NetworkError>> done;
        provider->startProxy({}, [&](std::optional<platform::NetworkError> error) { done.set_value(error); });
        auto result = testing::valueWithin(done.get_future()).value_or(platform::NetworkError::fromErrno(ETIMEDOUT));
        DiagLog::flush();
        return result;
    }

    std::vector<std::string> diagLines() {
        DiagLog::flush();
        std::vector<std::string> out;
        const auto text = testing::readFile(DiagLog::path());
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(text.find("] ", start) + 2, end - text.find("] ", start) - 2));
        return out;
    }

    InProcessDriver::ClientFlow offerFlow(const std::string& port,
                                          std::optional<std::vector<std::uint8_t>> token = std::nullopt) {
        auto made = InProcessDriver::makeTCPFlow(NWHostEndpoint{"127.0.0.1", port}, std::move(token));
        EXPECT_TRUE(driver->offer(made.flow));
        made.flow.reset();
        return made;
    }

    TransparentProxyProvider::ClaimedFlow claimedFlow() {
        return testing::valueWithin(claimed.get_future()).value_or(TransparentProxyProvider::ClaimedFlow{});
    }

    testing::Sandbox sandbox;
    // The test's own, in its sandbox: the process-wide one keeps the keychain of the test that
    // opened it first and would write there after that test's sandbox is gone.
    TervixCA ca{[](const platform::Logger&) { return std::nullopt; }};
    std::shared_ptr<platform::CapturingLogSink> logs = std::make_shared<platform::CapturingLogSink>();
    platform::ManualScheduler scheduler;
    std::shared_ptr<InProcessDriver> driver = InProcessDriver::make();
    std::shared_ptr<TransparentProxyProvider> provider;
    std::promise<TransparentProxyProvider::ClaimedFlow> claimed;
    int flushes = 0;
};

TEST_F(TransparentProxyProviderTest, StartAppliesTheOutboundTLSRule) {
    EXPECT_EQ(start(), std::nullopt);
    platform::NENetworkRule rule;
    rule.remoteNetwork = NWHostEndpoint{"0.0.0.0", "443"};
    rule.remotePrefix = 0;
    rule.localNetwork = std::nullopt;
    rule.localPrefix = 0;
    rule.protocol = platform::NENetworkRule::Protocol::TCP;
    rule.direction = platform::NENetworkRule::Direction::outbound;
    const platform::NETransparentProxyNetworkSettings expected{"127.0.0.1", {rule}, {}};
    ASSERT_EQ(driver->appliedSettings().size(), 1u);
    EXPECT_EQ(driver->appliedSettings()[0], expected);
    EXPECT_EQ(diagLines(), (std::vector<std::string>{"startProxy: suppressECH=false",
                                                     "setTunnelNetworkSettings applied err=nil rules=1"}));
    EXPECT_TRUE(logs->contains("setTunnelNetworkSettings done err=nil"));
    EXPECT_TRUE(logs->contains("Tervix transparent proxy started"));
}

TEST_F(TransparentProxyProviderTest, RejectedSettingsReachTheStartCompletion) {
    driver->failSettings(platform::NetworkError{13, "settings refused by test"});
    const auto error = start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->localizedDescription, "settings refused by test");
    EXPECT_TRUE(logs->contains("startProxy settings failed: settings refused by test"));
    EXPECT_FALSE(logs->contains("Tervix transparent proxy started"));
    EXPECT_EQ(diagLines().back(), "setTunnelNetworkSettings applied err=settings refused by test rules=1");
}

TEST_F(TransparentProxyProviderTest, StopFlushesUploadsLogsTheReasonAndCompletesAtOnce) {
    bool completed = false;
    provider->stopProxy(3, [&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_EQ(flushes, 1);
    EXPECT_TRUE(logs->contains("proxy stopping (reason=3)"));
}

TEST_F(TransparentProxyProviderTest, UdpAndNonHostFlowsAreDeclined) {
    EXPECT_FALSE(driver->offer(platform::NEAppProxyUDPFlow::make({})));
    EXPECT_EQ(diagLines(), std::vector<std::string>{"UDP flow arrived suppressECH=false"});
    auto made = InProcessDriver::makeTCPFlow(platform::NWEndpoint(), std::nullopt);
    EXPECT_FALSE(driver->offer(made.flow));
    EXPECT_EQ(driver->declinedFlows(), 2u);
}

TEST_F(TransparentProxyProviderTest, FlowOpenFailureIsLoggedAndDropped) {
    auto made = InProcessDriver::makeTCPFlow(NWHostEndpoint{"127.0.0.1", "443"}, std::nullopt,
                                             platform::NetworkError{61, "open refused"});
    EXPECT_TRUE(driver->offer(made.flow));
    for (int i = 0; i < 500 && !logs->contains("flow open failed: open refused"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(logs->contains("flow open failed: open refused"));
}

TEST_F(TransparentProxyProviderTest, FirstReadEndingClosesBothDirections) {
    testing::LoopbackServer server;
    // End of stream before any byte: the client sees its connection end, nothing is relayed.
    auto ended = offerFlow(server.portText());
    ::shutdown(ended.client.get(), SHUT_WR);
    EXPECT_EQ(testing::receiveToEnd(ended.client.get()), "");

    // A read error (the client resets its TCP connection).
    testing::LoopbackServer front;
    platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(front.port());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto flow = platform::NEAppProxyTCPFlow::make(front.accept(), NWHostEndpoint{"127.0.0.1", server.portText()}, {});
    ASSERT_TRUE(driver->offer(flow));
    linger abortive{1, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    client.reset();

    EXPECT_FALSE(server.accept(300));
    EXPECT_EQ(claimed.get_future().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

TEST_F(TransparentProxyProviderTest, HelloWithoutNameGoesToTheEndpointUnchanged) {
    testing::LoopbackServer server;
    auto made = offerFlow(server.portText());
    const auto hello = clientHello(std::nullopt);
    ASSERT_TRUE(testing::writeAll(made.client.get(), hello));
    ::shutdown(made.client.get(), SHUT_WR);
    const auto flow = claimedFlow();
    EXPECT_EQ(flow.host, "127.0.0.1");
    EXPECT_EQ(flow.port, server.portText());
    auto upstream = server.accept();
    EXPECT_EQ(testing::receiveToEnd(upstream.get()), hello);
}

TEST_F(TransparentProxyProviderTest, ServerNameAndProcessNameTheFlow) {
    struct Case {
        std::optional<std::string> serverName;
        bool withToken;
        std::string host;
        std::string process;
        int lookups;
    };
    // The source process (this test program) is looked up only for a catalogued host, which
    // alone needs it.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename();
    const std::vector<Case> cases = {
        {"api.openai.com", true, "api.openai.com", self, 1},
        {"api.openai.com", false, "api.openai.com", "unknown", 1},
        {"api.example.com", true, "api.example.com", "", 0},
        {"", true, "127.0.0.1", "", 0},  // an empty name counts as none
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        claimed = {};
        testing::LoopbackServer server;
        auto lookups = std::make_shared<std::atomic<int>>(0);
        platform::NEFlowMetaData metaData([lookups, withToken = c.withToken] {
            ++*lookups;
            return withToken ? std::optional(platform::makeAuditToken(getpid())) : std::nullopt;
        });
        auto made = InProcessDriver::makeTCPFlow(NWHostEndpoint{"127.0.0.1", server.portText()}, std::move(metaData));
        ASSERT_TRUE(driver->offer(made.flow));
        made.flow.reset();
        ASSERT_TRUE(testing::writeAll(made.client.get(), clientHello(c.serverName)));
        const auto flow = claimedFlow();
        EXPECT_EQ(flow.host, c.host);
        EXPECT_EQ(flow.process, c.process);
        EXPECT_EQ(lookups->load(), c.lookups);
    }
}

TEST_F(TransparentProxyProviderTest, SplitClientHelloKeepsItsServerName) {
    testing::LoopbackServer server;
    auto made = offerFlow(server.portText());
    const auto hello = clientHello("split.example", 3000);
    ASSERT_TRUE(testing::writeAll(made.client.get(), hello.substr(0, 100)));
    for (int i = 0; i < 500 && scheduler.pending() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(testing::writeAll(made.client.get(), hello.substr(100)));
    EXPECT_EQ(claimedFlow().host, "split.example");
    ::shutdown(made.client.get(), SHUT_WR);
    auto upstream = server.accept();
    EXPECT_EQ(testing::receiveToEnd(upstream.get()), hello);
}

TEST_F(TransparentProxyProviderTest, HelloSplitOverTwoRecordsKeepsItsServerName) {
    const std::string whole = clientHello("claude.ai");
    const std::string split = testing::splitRecord(whole, whole.find("clau") + 4);
    ASSERT_EQ(split.size(), 75u);
    for (const bool twoWrites : {false, true}) {
        claimed = {};
        testing::LoopbackServer server;
        auto made = offerFlow(server.portText());
        const size_t first = twoWrites ? whole.find("clau") + 4 : split.size();
        ASSERT_TRUE(testing::writeAll(made.client.get(), split.substr(0, first)));
        if (twoWrites) {
            for (int i = 0; i < 500 && scheduler.pending() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_TRUE(testing::writeAll(made.client.get(), split.substr(first)));
        }
        EXPECT_EQ(claimedFlow().host, "claude.ai") << twoWrites;
        ::shutdown(made.client.get(), SHUT_WR);
        auto upstream = server.accept();
        EXPECT_EQ(testing::receiveToEnd(upstream.get()), split);
    }
}

TEST_F(TransparentProxyProviderTest, StalledHelloFallsBackAfterTheWaitAndLosesNoBytes) {
    testing::LoopbackServer server;
    auto made = offerFlow(server.portText());
    const auto hello = clientHello("stalled.example");
    ASSERT_TRUE(testing::writeAll(made.client.get(), hello.substr(0, 20)));
    for (int i = 0; i < 500 && scheduler.pending() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(scheduler.pending(), 1u);
    scheduler.advance(ClientHelloReader::kDefaultWait);
    EXPECT_EQ(claimedFlow().host, "127.0.0.1");
    // The bytes that arrive later follow the first ones, in order.
    ASSERT_TRUE(testing::writeAll(made.client.get(), hello.substr(20) + "tail"));
    ::shutdown(made.client.get(), SHUT_WR);
    auto upstream = server.accept();
    EXPECT_EQ(testing::receiveToEnd(upstream.get()), hello + "tail");
}

}  // namespace
}  // namespace tervix
