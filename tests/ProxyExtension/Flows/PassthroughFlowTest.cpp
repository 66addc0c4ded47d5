#include "ProxyExtension/Flows/PassthroughFlow.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "Platform/NetworkExtension/testing/InProcessDriver.h"
#include "tests/ProxyExtension/LoopbackPeer.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/FixtureControlPlane.h"

namespace tervix {
namespace passthrough_flow_test {
namespace {

using platform::Bytes;
using platform::InProcessDriver;
using platform::NWHostEndpoint;

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

InProcessDriver::ClientFlow openedFlow(const std::string& host, const std::string& port) {
    auto made = InProcessDriver::makeTCPFlow(NWHostEndpoint{host, port}, std::nullopt);
    std::promise<void> opened;
    made.flow->open([&](auto) { opened.set_value(); });
    (void)testing::settlesWithin(opened.get_future());
    return made;
}

// Counts receives, to show that a failed upstream is not read again and again.
class CountingConnection final : public platform::NWConnection {
public:
    CountingConnection(std::string host, std::uint16_t port, std::atomic<int>& receives)
        : NWConnection(std::move(host), port), receives_(receives) {}
    void receive(size_t minimum, size_t maximum, ReceiveCompletion completion) override {
        ++receives_;
        NWConnection::receive(minimum, maximum, std::move(completion));
    }

private:
    std::atomic<int>& receives_;
};

TEST(PassthroughFlow, RelaysMegabytesBothWaysUnchangedAndFirstBytesFirst) {
    testing::LoopbackServer server;
    auto made = openedFlow("127.0.0.1", server.portText());
    const auto up = testing::randomBytes(8 << 20, 1);
    const auto down = testing::randomBytes(8 << 20, 2);
    const size_t baseline = testing::openDescriptorCount();

    PassthroughFlow::make(made.flow, "relay.example", server.portText(), bytesOf("FIRST"))->start();
    made.flow.reset();

    auto upstream = server.accept();
    ASSERT_TRUE(upstream);
    std::thread serverWriter([&] {
        testing::writeAll(upstream.get(), down);
        ::shutdown(upstream.get(), SHUT_WR);
    });
    std::thread clientWriter([&] {
        testing::writeAll(made.client.get(), up);
        ::shutdown(made.client.get(), SHUT_WR);
    });
    const auto serverGot = testing::receiveToEnd(upstream.get());
    const auto clientGot = testing::receiveToEnd(made.client.get());
    serverWriter.join();
    clientWriter.join();

    EXPECT_EQ(serverGot.size(), up.size() + 5);
    EXPECT_TRUE(serverGot == "FIRST" + up);
    EXPECT_TRUE(clientGot == down);

    // Both directions are over: the relay's own descriptors (flow and upstream) are closed.
    upstream.reset();
    made.client.reset();
    for (int i = 0; i < 500 && testing::openDescriptorCount() > baseline - 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The flow's socket and the test's client end are gone; nothing of the upstream remains.
    EXPECT_EQ(testing::openDescriptorCount(), baseline - 2);
}

TEST(PassthroughFlow, ClientEndingFirstStillGetsTheServersAnswer) {
    testing::LoopbackServer server;
    auto made = openedFlow("127.0.0.1", server.portText());
    PassthroughFlow::make(made.flow, "relay.example", server.portText(), bytesOf("GET / HTTP/1.0\r\n\r\n"))->start();
    made.flow.reset();

    ::shutdown(made.client.get(), SHUT_WR);
    auto upstream = server.accept();
    ASSERT_TRUE(upstream);
    // The server sees the end of the client's stream, and only then answers.
    EXPECT_EQ(testing::receiveToEnd(upstream.get()), "GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(testing::writeAll(upstream.get(), "HTTP/1.0 200 OK\r\n\r\nbody"));
    upstream.reset();
    EXPECT_EQ(testing::receiveToEnd(made.client.get()), "HTTP/1.0 200 OK\r\n\r\nbody");
}

TEST(PassthroughFlow, UpstreamResetEndsTheServerSideWithoutRereading) {
    testing::LoopbackServer server;
    auto made = openedFlow("127.0.0.1", server.portText());
    std::atomic<int> receives{0};
    auto factory = [&](const std::string& host, std::uint16_t port) {
        return std::make_shared<CountingConnection>(host, port, receives);
    };
    PassthroughFlow::make(made.flow, "relay.example", server.portText(), bytesOf("hi"), factory)->start();
    made.flow.reset();

    auto upstream = server.accept();
    ASSERT_TRUE(upstream);
    ASSERT_TRUE(testing::writeAll(upstream.get(), "partial"));
    // Let the answer reach the client before the reset, which would otherwise discard it.
    ASSERT_EQ(testing::receiveExactly(made.client.get(), 7), "partial");
    linger abortive{1, 0};
    ::setsockopt(upstream.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    upstream.reset();

    // The flow is closed for writing: the client sees the end of the stream.
    EXPECT_EQ(testing::receiveToEnd(made.client.get()), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(receives.load(), 3);
}

TEST(PassthroughFlow, ConnectsToTheEndpointAndDefaultsTo443) {
    struct Case {
        std::string portText;
        std::uint16_t expected;
    };
    const std::vector<Case> cases = {{"https", 443}, {"", 443}, {"70000", 443}, {"-1", 443}, {"8443", 8443}};
    for (const auto& c : cases) {
        auto made = openedFlow("192.0.2.7", c.portText);
        std::promise<std::pair<std::string, std::uint16_t>> asked;
        auto factory = [&](const std::string& host, std::uint16_t port) {
            asked.set_value({host, port});
            // Nothing listens there, so the relay ends by itself.
            return platform::NWConnection::create("127.0.0.1",
                                                  static_cast<std::uint16_t>(testing::closedLoopbackPort()));
        };
        // The name from the client is not where the relay connects.
        PassthroughFlow::make(made.flow, "chosen-by-client.example", c.portText, bytesOf("x"), factory)->start();
        const auto [host, port] =
            testing::valueWithin(asked.get_future()).value_or(std::pair<std::string, std::uint16_t>{});
        EXPECT_EQ(host, "192.0.2.7");
        EXPECT_EQ(port, c.expected) << c.portText;
        EXPECT_EQ(testing::receiveToEnd(made.client.get()), "");
    }
}

}  // namespace
}  // namespace passthrough_flow_test
}  // namespace tervix
