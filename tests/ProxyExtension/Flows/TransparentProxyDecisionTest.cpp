#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/testing/InProcessDriver.h"
#include "ProxyExtension/CA/TervixCA.h"
#include "ProxyExtension/Flows/TransparentProxyProvider.h"
#include "Shared/DiagLog.h"
#include "tests/ProxyExtension/ClientHelloRecord.h"
#include "tests/ProxyExtension/DNSMessages.h"
#include "tests/ProxyExtension/LoopbackPeer.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using platform::InProcessDriver;
using platform::NWHostEndpoint;

struct MetadataRecord {
    std::string host, process, service, reason;
    bool operator==(const MetadataRecord&) const = default;
};

// The provider's decisions over a catalog and a capture policy in a private state folder.
class TransparentProxyDecisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setLogSink(logs);
        ::chmod(state.path().c_str(), 0755);
    }
    void TearDown() override {
        DiagLog::flush();
        platform::setLogSink(nullptr);
    }

    void writePolicy(const std::string& text) {
        testing::writeFile(state / "capture-policy.json", text);
        ::chmod((state / "capture-policy.json").c_str(), 0644);
    }

    std::shared_ptr<TransparentProxyProvider> makeProvider() {
        TransparentProxyProvider::Dependencies dependencies;
        dependencies.capturePolicy = std::make_shared<CapturePolicy>(state.path());
        dependencies.catalog = &catalog;
        dependencies.ca = &ca;
        dependencies.observeClaimedFlow = [this](const TransparentProxyProvider::ClaimedFlow& flow) {
            claimed.set_value(flow);
        };
        dependencies.recordMetadataOnly = [this](const std::string& host, const std::string& process,
                                                 const std::string& service, const std::string& reason) {
            std::lock_guard lock(recordsMutex);
            records.push_back({host, process, service, reason});
            recordsChanged.notify_all();
        };
        auto provider = TransparentProxyProvider::make(dependencies);
        driver->attach(provider);
        return provider;
    }

    // Offers one flow whose ClientHello names `host`, and returns what the provider made of it.
    TransparentProxyProvider::ClaimedFlow offer(const std::string& host) {
        claimed = {};
        testing::LoopbackServer server;
        auto made = InProcessDriver::makeTCPFlow(NWHostEndpoint{"127.0.0.1", server.portText()}, std::nullopt);
        EXPECT_TRUE(driver->offer(made.flow));
        made.flow.reset();
        const std::string hello = testing::clientHello(host);
        EXPECT_TRUE(testing::writeAll(made.client.get(), hello));
        ::shutdown(made.client.get(), SHUT_WR);
        auto flow = testing::valueWithin(claimed.get_future()).value_or(TransparentProxyProvider::ClaimedFlow{});
        // Every fate so far relays the bytes unchanged to the flow's own endpoint. An
        // intercepted flow's own dial, unused once the client refuses the leaf, may reach the
        // server before the relay does.
        for (int connection = 0; connection < (flow.selected ? 2 : 1); ++connection) {
            auto upstream = server.accept();
            const auto bytes = testing::receiveToEnd(upstream.get());
            if (bytes == hello) return flow;
            EXPECT_EQ(bytes.find(hello), std::string::npos);
        }
        ADD_FAILURE() << "no connection carried the client's hello";
        return flow;
    }

    testing::Sandbox sandbox;
    // The test's own, in its sandbox: the process-wide one keeps the keychain of the test that
    // opened it first and would write there after that test's sandbox is gone.
    TervixCA ca{[](const platform::Logger&) { return std::nullopt; }};
    testing::TempDir state;
    DomainCatalog catalog{state / "catalog.json"};
    std::shared_ptr<platform::CapturingLogSink> logs = std::make_shared<platform::CapturingLogSink>();
    std::shared_ptr<InProcessDriver> driver = InProcessDriver::make();
    std::promise<TransparentProxyProvider::ClaimedFlow> claimed;
    // Written by the provider's threads: an intercepted flow reports after it has relayed.
    std::mutex recordsMutex;
    std::condition_variable recordsChanged;
    std::vector<MetadataRecord> records;

    // The records once there are `count` of them, or after a bounded wait.
    std::vector<MetadataRecord> recordsWhen(size_t count) {
        std::unique_lock lock(recordsMutex);
        recordsChanged.wait_for(lock, std::chrono::seconds(10), [&] { return records.size() >= count; });
        return records;
    }
};

TEST_F(TransparentProxyDecisionTest, CatalogAndPolicyDecideEachFlow) {
    struct Case {
        std::string name;
        std::string policy;
        std::string host;
        std::optional<std::string> service;
        bool selected;
        std::string logLine;  // "" for none
    };
    const std::vector<Case> cases = {
        {"not catalogued", R"({"enabled":true,"intercept_hosts":["example.org"]})", "www.example.org", std::nullopt,
         false, ""},
        {"capture disabled", R"({"enabled":false,"intercept_hosts":["api.openai.com"]})", "api.openai.com", "OpenAI",
         false, "capture not enabled for api.openai.com process=unknown — passthrough (metadata only)"},
        {"process outside the filter",
         R"({"enabled":true,"intercept_hosts":["claude.ai"],"intercept_processes":["Cursor"]})", "claude.ai",
         "Anthropic", false, "capture not enabled for claude.ai process=unknown — passthrough (metadata only)"},
        {"selected", R"({"enabled":true,"intercept_hosts":["openai.com"]})", "api.openai.com", "OpenAI", true,
         "intercepting OpenAI sni=api.openai.com process=unknown"},
        {"unknown reaches the filter",
         R"({"enabled":true,"intercept_hosts":["cursor.sh"],"intercept_processes":["unknown"]})", "api2.cursor.sh",
         "Cursor", true, "intercepting Cursor sni=api2.cursor.sh process=unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writePolicy(c.policy);
        auto provider = makeProvider();
        logs->clear();
        {
            std::lock_guard lock(recordsMutex);
            records.clear();
        }
        const auto flow = offer(c.host);
        EXPECT_EQ(flow.service, c.service);
        EXPECT_EQ(flow.selected, c.selected);
        EXPECT_EQ(logs->count("intercepting "), c.logLine.starts_with("intercepting") ? 1u : 0u);
        EXPECT_EQ(logs->count("capture not enabled"), c.logLine.starts_with("capture") ? 1u : 0u);
        if (!c.logLine.empty()) {
            EXPECT_TRUE(logs->contains(c.logLine));
        }
        std::vector<MetadataRecord> expected;
        if (c.service && !c.selected) expected.push_back({c.host, "unknown", *c.service, "not-enabled"});
        // A selected flow is intercepted; this client never completes a handshake, so the flow
        // is relayed unchanged and recorded as pinned.
        if (c.selected) expected.push_back({c.host, "unknown", *c.service, "pinned"});
        EXPECT_EQ(recordsWhen(expected.size()), expected);
        if (c.selected) {
            EXPECT_TRUE(logs->contains("pinned: " + c.host + " refused our cert — passthrough + metadata only"));
        }
    }
}

TEST_F(TransparentProxyDecisionTest, SuppressionDivertsEveryCaptureHostAtStart) {
    writePolicy(R"({"enabled":true,"suppress_ech":true,"intercept_hosts":["a.test","b.test","c.test"]})");
    auto provider = makeProvider();
    std::promise<std::optional<platform::NetworkError>> done;
    provider->startProxy({}, [&](std::optional<platform::NetworkError> error) { done.set_value(error); });
    EXPECT_EQ(testing::valueWithin(done.get_future()).value_or(platform::NetworkError::fromErrno(ETIMEDOUT)),
              std::nullopt);
    ASSERT_EQ(driver->appliedSettings().size(), 1u);
    const auto rules = driver->appliedSettings()[0].includedNetworkRules;
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[3], platform::NENetworkRule::destinationHost(NWHostEndpoint{"c.test", "0"},
                                                                 platform::NENetworkRule::Protocol::any));
    EXPECT_TRUE(logs->contains("ECH suppression ON — diverting DNS for 3 capture hosts"));
    DiagLog::flush();
    const std::string diag = testing::readFile(DiagLog::path());
    EXPECT_NE(diag.find("startProxy: suppressECH=true"), std::string::npos);
    EXPECT_NE(diag.find("ECH: diverting DNS for 3 hosts; rules=4"), std::string::npos);
    EXPECT_NE(diag.find("setTunnelNetworkSettings applied err=nil rules=4"), std::string::npos);

    // While suppression is on, a UDP flow is DNS: an HTTPS question about a capture host is
    // answered empty, with the query's own ID, as sent by the endpoint it was addressed to.
    auto udp = platform::NEAppProxyUDPFlow::make({});
    EXPECT_TRUE(driver->offer(udp));
    const NWHostEndpoint resolver{"192.0.2.53", "53"};
    udp->deliver({testing::DNSQuery{.id = 0x4242, .labels = {"B", "test"}}.bytes(), resolver});
    for (int i = 0; i < 500 && udp->written().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(udp->written().size(), 1u);
    EXPECT_EQ(udp->written()[0].endpoint, platform::NWEndpoint(resolver));
    const auto answer = udp->written()[0].data;
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ((std::vector<std::uint8_t>(answer.begin(), answer.begin() + 8)),
              (std::vector<std::uint8_t>{0x42, 0x42, 0x81, 0x80, 0, 1, 0, 0}));
    // Its input ending lets the handler go.
    udp->endInput();
    DiagLog::flush();
    const std::string lines = testing::readFile(DiagLog::path());
    EXPECT_NE(lines.find("UDP flow arrived suppressECH=true"), std::string::npos);
    EXPECT_NE(lines.find("NODATA b.test type=65"), std::string::npos);

    // Turned off later: UDP flows that the start-time rules still hand over are declined.
    writePolicy(R"({"enabled":true,"suppress_ech":false,"intercept_hosts":["a.test","b.test","c.test"]})");
    EXPECT_FALSE(driver->offer(platform::NEAppProxyUDPFlow::make({})));
}

}  // namespace
}  // namespace tervix
