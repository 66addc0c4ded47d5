#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/Network/NWConnection.h"
#include "Platform/NetworkExtension/NEProvider.h"
#include "Platform/NetworkExtension/linux/DeclinedFlowRelay.h"
#include "Platform/NetworkExtension/testing/InProcessDriver.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/KeepingProvider.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/WaitFor.h"

namespace tervix::platform {
namespace {

using namespace std::chrono_literals;

// Every TCP socket a relay makes must pass small writes on at once: with Nagle's algorithm a
// small answer after an unacknowledged one waits for the peer's delayed acknowledgement.
// Each case checks the relay's own socket, found in this process as the other end of the
// connection the test holds.

struct Listener {
    testing::LoopbackSocket socket = testing::bindLoopback(SOCK_STREAM);
    Listener() { (void)::listen(socket.fd.get(), 8); }
    [[nodiscard]] UniqueFd accept() const { return testing::acceptWithin(socket.fd.get()); }
    [[nodiscard]] SocketAddress address() const {
        SocketAddress out;
        auto& in = reinterpret_cast<sockaddr_in&>(out.storage);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(socket.port);
        out.length = sizeof in;
        return out;
    }
};

TEST(NoDelay, UpstreamConnectionsDisableNagle) {
    Listener server;
    ASSERT_TRUE(server.socket.fd);
    auto connection = NWConnection::create("127.0.0.1", server.socket.port);
    // Shared with the handler, which may still be finishing its call when the test has moved on.
    auto ready = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    auto readyLater = ready->get_future();
    connection->setStateUpdateHandler([ready, once](NWConnection::State state, std::optional<NetworkError>) {
        if (state == NWConnection::State::ready) std::call_once(*once, [&] { ready->set_value(); });
    });
    connection->start(DispatchQueue::global());
    ASSERT_EQ(readyLater.wait_for(5s), std::future_status::ready);
    const auto accepted = server.accept();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(testing::otherEndHasNoDelay(accepted.get()), true);
    connection->cancel();
}

TEST(NoDelay, DeclinedRelayDisablesNagleUpstream) {
    Listener server;
    ASSERT_TRUE(server.socket.fd);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd application(pair[0]);
    DeclinedFlowRelay::start(UniqueFd(pair[1]), server.address());
    const auto accepted = server.accept();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(testing::otherEndHasNoDelay(accepted.get()), true);
}

TEST(NoDelay, PortMappedDriverDisablesNagleOnAcceptedClients) {
    auto driver = InProcessDriver::make();
    auto provider = std::make_shared<testing::KeepingProvider>();
    driver->attach(provider);
    const auto port = driver->listenPortMapped(NWHostEndpoint{"127.0.0.1", "443"}, std::nullopt);
    ASSERT_TRUE(port);
    const auto client = testing::dialLoopback(*port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(testing::waitFor([&] { return provider->kept() > 0; }, 5s));
    EXPECT_EQ(testing::otherEndHasNoDelay(client.get()), true);
}

}  // namespace
}  // namespace tervix::platform
