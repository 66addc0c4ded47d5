/*
 * Checks FilterDataProvider as an in-process filter driver feeds it flows. A flow first gets a
 * new-flow verdict and, when that asks for data, an outbound verdict. Along the way the provider
 * writes "block", "ai-flow" and "quic-block" lines under the flowmonitor subsystem's filter
 * category. The fixture gives the provider its own state and capture policy files, a catalog path
 * that names no file, and a capturing log sink. Tests rewrite those files with rising times,
 * deliver chosen first bytes, and compare verdicts and lines. They also cover the bounded set of
 * flows already reported, process-name fallbacks, when the process is looked up, and start and
 * stop reporting.
 */
#include "Extension/FilterDataProvider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/testing/InProcessFilterDriver.h"
#include "Platform/Process/AuditToken.h"
#include "Shared/ProcessLookup.h"
#include "Shared/SNIExtractor.h"
#include "tests/Extension/PolicyFiles.h"
#include "tests/Extension/QuicPackets.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/ClientHellos.h"

namespace tervix {
namespace {

using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;
using platform::NEFilterSocketFlow;
using platform::NWHostEndpoint;
using Bytes = std::vector<std::uint8_t>;
using NewKind = NEFilterNewFlowVerdict::Kind;
using DataKind = NEFilterDataVerdict::Kind;

// IP protocol numbers as flows carry them; the lines print them as proto=tcp, proto=udp or
// proto=other.
constexpr int kTCP = 6;
constexpr int kUDP = 17;
constexpr int kICMP = 1;
using testing::kT;

using testing::clientHelloMessage;

// One ClientHello naming the host, or naming none for nullopt.
Bytes clientHelloRecord(const std::optional<std::string>& name) {
    return testing::clientHelloRecords(name);
}

// The first handshake record of a client's first bytes.
Bytes firstRecord(const Bytes& records) {
    // Bytes 3 and 4 of a TLS record header hold its body length, so this keeps the 5-byte header
    // plus that body. For example, 0x01 0x00 keeps 5 + 256 bytes, and a hello spread over several
    // records keeps only its first.
    const size_t length = static_cast<size_t>(records[3]) << 8 | records[4];
    return Bytes(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(5 + length));
}

// A handshake message whose header declares `more` bytes than it holds.
Bytes declaredLonger(Bytes message, size_t more) {
    // Bytes 1 to 3 hold the handshake body length, big-endian. Adding `more` and writing it back
    // leaves the body as it was, so a 300-byte body declared as 300 becomes declared as 1300 when
    // more is 1000.
    const size_t length =
        (static_cast<size_t>(message[1]) << 16 | static_cast<size_t>(message[2]) << 8 | message[3]) + more;
    message[1] = static_cast<std::uint8_t>(length >> 16);
    message[2] = static_cast<std::uint8_t>(length >> 8);
    message[3] = static_cast<std::uint8_t>(length);
    return message;
}

// A protected QUIC Initial whose single CRYPTO frame, at offset 0, carries a ClientHello naming
// the host.
Bytes quicInitial(const std::string& name) {
    testing::quic::InitialPacket packet;
    packet.frames = testing::quic::cryptoFrame(0, clientHelloMessage(name));
    return testing::quic::protect(packet);
}

// The expected lines embed this process's name as ProcessLookup reports it from its audit token,
// or "?" when the lookup fails.
std::string ownName() {
    return ProcessLookup::name(platform::makeAuditToken(::getpid())).value_or("?");
}

// Every flow built here carries this process's audit token, so its lines name ownName().
std::shared_ptr<NEFilterSocketFlow> socketFlow(const std::string& host, const std::string& port, int protocol) {
    return std::make_shared<NEFilterSocketFlow>(
        platform::NWEndpoint(NWHostEndpoint{host, port}), protocol,
        NEFilterSocketFlow::Attributes{{"sourceAppAuditToken", platform::makeAuditToken(::getpid())}});
}

// A filter over policy files of its own and the built-in catalog, its lines captured.
class FilterTest : public ::testing::Test {
protected:
    // The sink is set before attaching, and TearDown clears it, so only this test's entries land
    // in sink_.
    void SetUp() override {
        platform::setLogSink(sink_);
        driver_->attach(provider_);
    }
    void TearDown() override { platform::setLogSink(nullptr); }

    // Each write takes the next stamp, so the store and the gate each see a newer modification
    // time on every change.
    void writePolicy(const std::string& json) { testing::PolicyFiles::write(files_.statePolicy(), json, ++stamp_); }
    void writeCapture(const std::string& json) { testing::PolicyFiles::write(files_.capturePolicy(), json, ++stamp_); }
    // The filter's own lines, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& entry : sink_->entries()) {
            // Only this subsystem and category count, which is why StartAndStop sees just the
            // start line beside the policy-load entry.
            if (entry.subsystem == "dev.tervix.setup.flowmonitor" && entry.category == "filter") {
                out.push_back(entry.message);
            }
        }
        return out;
    }

    // Members start in declaration order: files_ first, since the store, gate and catalog take its
    // paths, and provider_ after those three, which it is built from.
    testing::PolicyFiles files_;
    std::int64_t stamp_ = kT;
    PolicyStore policy_{files_.statePolicy(), std::nullopt};
    CaptureGate gate_{files_.capturePolicy()};
    DomainCatalog catalog_{files_.statePolicy() + ".no-catalog"};
    std::shared_ptr<FilterDataProvider> provider_ = std::make_shared<FilterDataProvider>(policy_, gate_, catalog_);
    std::shared_ptr<platform::InProcessFilterDriver> driver_ = platform::InProcessFilterDriver::make();
    std::shared_ptr<platform::CapturingLogSink> sink_ = std::make_shared<platform::CapturingLogSink>();
};

TEST_F(FilterTest, VerdictsAndLines) {
    // Every expected line names the process, so the name is fetched once for all the cases.
    const std::string me = ownName();
    // A gate with a host and no block_quic, which CaptureGateTests shows leaves QUIC blocking on.
    const std::string gateOn = R"({"enabled":true,"intercept_hosts":["api.openai.com"]})";
    // Each case resets both policy files, so no list from an earlier case is still in force.
    struct Case {
        std::string what;
        std::string policy;
        std::string capture;
        std::shared_ptr<platform::NEFilterFlow> flow;
        Bytes firstBytes;
        NewKind newFlow;
        std::optional<DataKind> outbound;
        std::vector<std::string> lines;  // "{id}" stands for the flow's identifier
    };
    // A suffix rule is shown: "openai.com" blocks api.openai.com, and a four-letter piece from
    // inside the process name blocks it at the opening. Without a server name the endpoint host
    // decides, as with claude.ai and cursor.sh. A hello cut before its name is dropped only while
    // a domain is blocked. A hello cut after its name, or whole but nameless, is allowed. ICMP is
    // allowed at the opening yet still logged, with flowid=no-flow. QUIC is dropped only on port
    // 443 while capture is on with block_quic in force.
    const std::vector<Case> cases = {
        {"not a socket flow", "{}", "{}", std::make_shared<platform::NEFilterFlow>(), {}, NewKind::allow, {}, {}},
        {"no endpoint",
         "{}",
         "{}",
         std::make_shared<NEFilterSocketFlow>(std::nullopt, kTCP),
         {},
         NewKind::allow,
         {},
         {}},
        {"not a host endpoint",
         "{}",
         "{}",
         std::make_shared<NEFilterSocketFlow>(platform::NWEndpoint(), kTCP),
         {},
         NewKind::allow,
         {},
         {}},
        {"blocked process, udp",
         R"({"block_processes":[")" + me.substr(1, 4) + R"("]})",
         "{}",
         socketFlow("10.0.0.9", "8443", kUDP),
         {},
         NewKind::drop,
         {},
         {"block process=" + me + " sni=10.0.0.9 port=8443 proto=udp reason=blocked_process=" + me.substr(1, 4)}},
        {"catalogued TLS",
         "{}",
         "{}",
         socketFlow("10.0.0.1", "443", kTCP),
         clientHelloRecord("api.openai.com"),
         NewKind::filterData,
         DataKind::allow,
         {"ai-flow process=" + me + " sni=api.openai.com port=443 proto=tcp service=OpenAI flowid={id}"}},
        {"service with a blank",
         "{}",
         "{}",
         socketFlow("10.0.0.1", "443", kTCP),
         clientHelloRecord("gemini.google.com"),
         NewKind::filterData,
         DataKind::allow,
         {"ai-flow process=" + me + " sni=gemini.google.com port=443 proto=tcp service=Google AI flowid={id}"}},
        {"blocked server name",
         R"({"block_domains":["openai.com"]})",
         "{}",
         socketFlow("10.0.0.1", "443", kTCP),
         clientHelloRecord("api.openai.com"),
         NewKind::filterData,
         DataKind::drop,
         {"block process=" + me + " sni=api.openai.com port=443 proto=tcp reason=blocked_domain=openai.com"}},
        {"address without a server name",
         "{}",
         "{}",
         socketFlow("10.0.0.1", "443", kTCP),
         Bytes{'G', 'E', 'T'},
         NewKind::filterData,
         DataKind::allow,
         {}},
        {"endpoint host text decides",
         "{}",
         "{}",
         socketFlow("claude.ai", "80", kTCP),
         Bytes{'G', 'E', 'T'},
         NewKind::filterData,
         DataKind::allow,
         {"ai-flow process=" + me + " sni=claude.ai port=80 proto=tcp service=Anthropic flowid={id}"}},
        {"empty server name",
         "{}",
         "{}",
         socketFlow("cursor.sh", "443", kTCP),
         clientHelloRecord(""),
         NewKind::filterData,
         DataKind::allow,
         {"ai-flow process=" + me + " sni=cursor.sh port=443 proto=tcp service=Cursor flowid={id}"}},
        {"a whole 64 KiB ClientHello naming a blocked host last",
         R"({"block_domains":["openai.com"]})",
         "{}",
         socketFlow("10.0.0.1", "443", kTCP),
         testing::clientHelloRecords("api.openai.com", SNIExtractor::kMaxJoinedHello),
         NewKind::filterData,
         DataKind::drop,
         {"block process=" + me + " sni=api.openai.com port=443 proto=tcp reason=blocked_domain=openai.com"}},
        {"a ClientHello declaring more than 64 KiB while a domain is blocked",
         R"({"block_domains":["example.org"]})",
         "{}",
         socketFlow("10.0.0.1", "443", kTCP),
         firstRecord(testing::clientHelloRecords("api.openai.com", SNIExtractor::kMaxJoinedHello + 1)),
         NewKind::filterData,
         DataKind::drop,
         {"block process=" + me + " dst=10.0.0.1 port=443 proto=tcp reason=client_hello_too_long"}},
        {"a ClientHello cut before its name while a domain is blocked",
         R"({"block_domains":["example.org"]})",
         "{}",
         socketFlow("10.0.0.1", "443", kTCP),
         firstRecord(testing::clientHelloRecords("api.openai.com", 40000)),
         NewKind::filterData,
         DataKind::drop,
         {"block process=" + me + " dst=10.0.0.1 port=443 proto=tcp reason=server_name_beyond_held_bytes"}},
        {"the same with no domain blocked",
         R"({"block_processes":["nobody-runs-this"]})",
         "{}",
         socketFlow("10.0.0.1", "443", kTCP),
         firstRecord(testing::clientHelloRecords("api.openai.com", 40000)),
         NewKind::filterData,
         DataKind::allow,
         {}},
        {"a ClientHello cut after its name while a domain is blocked",
         R"({"block_domains":["example.org"]})",
         "{}",
         socketFlow("10.0.0.1", "443", kTCP),
         testing::handshakeRecords(declaredLonger(clientHelloMessage("api.openai.com"), 1000)),
         NewKind::filterData,
         DataKind::allow,
         {"ai-flow process=" + me + " sni=api.openai.com port=443 proto=tcp service=OpenAI flowid={id}"}},
        {"a whole ClientHello without a name while a domain is blocked",
         R"({"block_domains":["example.org"]})",
         "{}",
         socketFlow("10.0.0.1", "443", kTCP),
         clientHelloRecord(std::nullopt),
         NewKind::filterData,
         DataKind::allow,
         {}},
        {"neither tcp nor udp",
         "{}",
         "{}",
         socketFlow("chatgpt.com", "0", kICMP),
         {},
         NewKind::allow,
         {},
         {"ai-flow process=" + me + " sni=chatgpt.com port=0 proto=other service=OpenAI flowid=no-flow"}},
        {"QUIC while capturing",
         "{}",
         gateOn,
         socketFlow("10.0.0.2", "443", kUDP),
         quicInitial("api.openai.com"),
         NewKind::drop,
         {},
         {"quic-block process=" + me + " dst=10.0.0.2 port=443 — forcing TCP for capture"}},
        {"QUIC with block_quic false",
         "{}",
         R"({"enabled":true,"intercept_hosts":["a.test"],"block_quic":false})",
         socketFlow("10.0.0.2", "443", kUDP),
         quicInitial("api.openai.com"),
         NewKind::filterData,
         DataKind::allow,
         {"ai-flow process=" + me + " sni=api.openai.com port=443 proto=udp service=OpenAI flowid={id}"}},
        {"QUIC with no capture host",
         "{}",
         R"({"enabled":true,"intercept_hosts":[]})",
         socketFlow("10.0.0.2", "443", kUDP),
         quicInitial("api.openai.com"),
         NewKind::filterData,
         DataKind::allow,
         {"ai-flow process=" + me + " sni=api.openai.com port=443 proto=udp service=OpenAI flowid={id}"}},
        {"QUIC to 8443 while capturing",
         "{}",
         gateOn,
         socketFlow("10.0.0.2", "8443", kUDP),
         quicInitial("githubcopilot.com"),
         NewKind::filterData,
         DataKind::allow,
         {"ai-flow process=" + me + " sni=githubcopilot.com port=8443 proto=udp service=GitHub Copilot flowid={id}"}},
    };
    for (const auto& c : cases) {
        writePolicy(c.policy);
        writeCapture(c.capture);
        sink_->clear();
        // The driver hands over the flow, then its first bytes when the new-flow verdict asks for
        // data; outbound is empty otherwise.
        const auto outcome = driver_->deliver(c.flow, c.firstBytes);
        EXPECT_EQ(outcome.newFlow.kind, c.newFlow) << c.what;
        // Every data-filtering verdict must carry these exact arguments, whatever the case.
        if (outcome.newFlow.kind == NewKind::filterData) {
            EXPECT_EQ(outcome.newFlow,
                      NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, FilterDataProvider::kPeekBytes))
                << c.what;
        }
        // A case expecting no outbound verdict fails if the provider was asked for one anyway.
        EXPECT_EQ(outcome.outbound.has_value(), c.outbound.has_value()) << c.what;
        if (outcome.outbound && c.outbound) {
            EXPECT_EQ(outcome.outbound->kind, *c.outbound) << c.what;
        }
        std::vector<std::string> expected;
        for (auto line : c.lines) {
            if (auto at = line.find("{id}"); at != std::string::npos) {
                // The flow identifier is known only at run time, so the placeholder is filled in
                // here.
                line.replace(at, 4, c.flow->identifier().uuidString());
            }
            expected.push_back(line);
        }
        EXPECT_EQ(lines(), expected) << c.what;
    }
}

// A flow that got filterData while capture was off is still caught at its first datagram. The line
// says "(established)", has no port, and is logged at Default level.
TEST_F(FilterTest, GateAtTheOutboundStepAndLineLevels) {
    // Peeked while the gate was closed; capture turns on before its first datagram.
    const auto flow = socketFlow("10.0.0.3", "443", kUDP);
    EXPECT_EQ(provider_->handleNewFlow(flow).kind, NewKind::filterData);
    writeCapture(R"({"enabled":true,"intercept_hosts":["x.test"]})");
    const auto initial = quicInitial("api.openai.com");
    EXPECT_EQ(driver_->deliverOutbound(flow, initial).kind, DataKind::drop);
    // Exactly one entry in the whole sink, not only among the filter lines.
    ASSERT_EQ(sink_->entries().size(), 1u);
    EXPECT_EQ(sink_->entries()[0].message,
              "quic-block (established) process=" + ownName() + " dst=10.0.0.3 — forcing TCP for capture");
    EXPECT_EQ(sink_->entries()[0].level, platform::LogLevel::Default);
}

TEST_F(FilterTest, OneLinePerFlow) {
    const auto hello = clientHelloRecord("api.anthropic.com");
    const auto flow = socketFlow("10.0.0.1", "443", kTCP);
    (void)driver_->deliver(flow, hello);
    // The second outbound pass is still allowed but adds no line, because the flow was reported
    // once already.
    EXPECT_EQ(driver_->deliverOutbound(flow, hello).kind, DataKind::allow);
    EXPECT_EQ(lines().size(), 1u) << "the same flow twice";

    sink_->clear();
    const auto contested = socketFlow("10.0.0.1", "443", kTCP);
    // Eight threads deliver the same new flow at once, and every outbound verdict must still
    // allow.
    const auto outcomes = driver_->deliverConcurrently(contested, hello, 8);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.outbound->kind, DataKind::allow);
    }
    EXPECT_EQ(lines().size(), 1u) << "one flow on eight threads at once";

    // Uncatalogued flows never take a place in the set.
    for (int i = 0; i < 10; ++i)
        (void)driver_->deliver(socketFlow("10.0.0.1", "443", kTCP), clientHelloRecord("example.com"));
    // Two: the first flow and the contested one; none of the ten example.com flows is catalogued.
    EXPECT_EQ(provider_->emittedFlowCount(), 2u);
}

// kMaxEmittedFlows + 1 distinct flows each get their line (4097), while the set stops at 4096
// entries.
TEST_F(FilterTest, TheSetIsBounded) {
    for (size_t i = 0; i < FilterDataProvider::kMaxEmittedFlows + 1; ++i) {
        const auto flow = socketFlow("10.0.0.1", "443", kTCP);
        provider_->emit(flow.get(), "10.0.0.1", std::string("api.openai.com"), "443", "p", "tcp");
    }
    EXPECT_EQ(provider_->emittedFlowCount(), 4096u);
    EXPECT_EQ(lines().size(), 4097u);
}

// The name comes from the audit token first. If the token names no live process it comes from the
// signing identifier, and if that is empty it is "pid:" with the pid in decimal. A zero pid, a
// 20-byte token, a token given as a string, no attributes at all, or a flow that is not a socket
// flow each give "unknown".
TEST(FilterProcessName, FallsThroughInOrder) {
    using Attributes = NEFilterSocketFlow::Attributes;
    // A pid taken to name no running process; its decimal form is the one the empty-identifier
    // case expects.
    const auto noSuchProcess = platform::makeAuditToken(0x7ffffff0);
    struct Case {
        std::string what;
        Attributes attributes;
        std::string expected;
    };
    const Case cases[] = {
        {"name from the token",
         {{"sourceAppAuditToken", platform::makeAuditToken(::getpid())}, {"sourceAppSigningIdentifier", "sig"}},
         ownName()},
        {"signing identifier",
         {{"sourceAppAuditToken", noSuchProcess}, {"sourceAppSigningIdentifier", "dev.sig"}},
         "dev.sig"},
        {"empty signing identifier",
         {{"sourceAppAuditToken", noSuchProcess}, {"sourceAppSigningIdentifier", ""}},
         "pid:2147483632"},
        {"pid zero", {{"sourceAppAuditToken", platform::makeAuditToken(0)}}, "unknown"},
        {"short token", {{"sourceAppAuditToken", Bytes(20, 1)}}, "unknown"},
        {"token of the wrong kind", {{"sourceAppAuditToken", std::string(32, '\1')}}, "unknown"},
        {"nothing", {}, "unknown"},
    };
    for (const auto& c : cases) {
        const NEFilterSocketFlow flow(platform::NWEndpoint(NWHostEndpoint{"a.test", "443"}), kTCP, c.attributes);
        EXPECT_EQ(FilterDataProvider::processName(flow), c.expected) << c.what;
    }
    EXPECT_EQ(FilterDataProvider::processName(platform::NEFilterFlow()), "unknown");
}

// Finding a flow's process is left until a process entry, a "block" line or an "ai-flow" line
// needs it, and done once per flow.
TEST_F(FilterTest, TheProcessIsLookedUpOnlyWhenNeeded) {
    struct Case {
        std::string what;
        std::string policy;
        std::string host;
        int lookups;
    };
    const std::vector<Case> cases = {
        {"nothing to test it against", R"({"block_domains":["a.test"]})", "203.0.113.9", 0},
        {"a process entry", R"({"block_processes":["nobody-runs-this"]})", "203.0.113.9", 1},
        {"a catalogued flow's line", "{}", "api.openai.com", 1},
        {"a block line", R"({"block_domains":["a.test"]})", "a.test", 1},
    };
    for (const auto& c : cases) {
        writePolicy(c.policy);
        int lookups = 0;
        // The attributes come from a callback, so the counter shows how often the provider asked
        // for the process.
        auto flow = std::make_shared<NEFilterSocketFlow>(
            platform::NWEndpoint(NWHostEndpoint{c.host, "443"}), kTCP,
            std::function<NEFilterSocketFlow::Attributes()>([&] {
                ++lookups;
                return NEFilterSocketFlow::Attributes{{"sourceAppAuditToken", platform::makeAuditToken(::getpid())}};
            }));
        // Data is sent only when the opening asks for it; the nameless hello leaves the endpoint
        // host as the name to check.
        if (provider_->handleNewFlow(flow).kind == NewKind::filterData) {
            (void)provider_->handleOutboundData(flow, 0, clientHelloRecord(std::nullopt));
        }
        EXPECT_EQ(lookups, c.lookups) << c.what;
    }
}

// A connection's opening need be asked about only while an entry could drop it there.
TEST_F(FilterTest, DropsAtTheOpeningOnlyByProcessOrAddress) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"{}", false},
        {R"({"block_domains":["openai.com","claude.ai"]})", false},
        {R"({"block_domains":["openai.com"," 10.0.0.1 "]})", true},
        {R"({"block_domains":["0.1"]})", true},
        {R"({"block_domains":["FD00::1"]})", true},
        {R"({"block_processes":["curl"]})", true},
    };
    for (const auto& [policy, drops] : cases) {
        writePolicy(policy);
        EXPECT_EQ(provider_->mayDropAtOpening(), drops) << policy;
    }
}

// The lists are in force from the start, before the first flow is asked about.
TEST_F(FilterTest, StartLoadsThePolicy) {
    writePolicy(R"({"block_domains":["a.test"]})");
    std::promise<std::optional<platform::NetworkError>> done;
    provider_->startFilter([&](std::optional<platform::NetworkError> error) { done.set_value(std::move(error)); });
    // A bounded wait; on timeout the ETIMEDOUT error makes the comparison fail instead of hanging.
    EXPECT_EQ(testing::valueWithin(done.get_future()).value_or(platform::NetworkError::fromErrno(ETIMEDOUT)),
              std::nullopt);
    // One domain and no process, read from the file written before start.
    EXPECT_EQ(sink_->count("Loaded policy: 1 domains, 0 processes"), 1U);
}

TEST_F(FilterTest, StartAndStop) {
    auto start = [&] {
        std::promise<std::optional<platform::NetworkError>> done;
        provider_->startFilter([&](std::optional<platform::NetworkError> error) { done.set_value(std::move(error)); });
        return testing::valueWithin(done.get_future()).value_or(platform::NetworkError::fromErrno(ETIMEDOUT));
    };
    // The first start applies a single settings object with no rules and filterData as the
    // default, and logs at Info.
    EXPECT_FALSE(start().has_value());
    ASSERT_EQ(driver_->appliedSettings().size(), 1u);
    EXPECT_TRUE(driver_->appliedSettings()[0].rules.empty());
    EXPECT_EQ(driver_->appliedSettings()[0].defaultAction, platform::NEFilterSettings::DefaultAction::filterData);
    EXPECT_EQ(lines(), std::vector<std::string>{"Tervix filter started"});
    EXPECT_EQ(sink_->entries().back().level, platform::LogLevel::Info);

    sink_->clear();
    // The next settings apply fails, and the error's description reaches both the completion and
    // an Error-level line.
    driver_->failSettings(platform::NetworkError{1, "Operation not permitted"});
    const auto error = start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->localizedDescription, "Operation not permitted");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "startFilter failed: Operation not permitted");
    EXPECT_EQ(sink_->entries().back().level, platform::LogLevel::Error);

    sink_->clear();
    bool stopped = false;
    // The completion has run by the time stopFilter returns, and the stop line carries the reason
    // number.
    provider_->stopFilter(9, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(lines(), std::vector<std::string>{"Tervix filter stopping (reason=9)"});
}

}  // namespace
}  // namespace tervix
