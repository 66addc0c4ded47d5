/*
 * Checks that DeclinedFlowRelay copies bytes unchanged between one end of a Unix socket pair and a
 * TCP server on loopback, in both directions. The test half-closes each direction in turn and
 * expects each end of stream to reach the other side. The listener's port is read back after
 * binding, then handed to the relay as the destination.
 */
#include "Platform/NetworkExtension/linux/DeclinedFlowRelay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "tests/support/BoundedWaits.h"

namespace tervix::platform {
namespace declined_flow_relay_test {
namespace {

TEST(DeclinedFlowRelay, CarriesBothDirectionsUnchangedWithHalfCloses) {
    // The listener is bound to loopback and left for the kernel to choose its port.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    SocketAddress destination;
    auto& address = reinterpret_cast<sockaddr_in&>(destination.storage);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    destination.length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&destination.storage), destination.length), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    // getsockname writes the bound address, including the kernel's port, back into destination for
    // the relay to dial.
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&destination.storage), &destination.length), 0);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // pair[0] plays the application and pair[1] is handed to the relay as the flow's socket.
    UniqueFd application(pair[0]);
    DeclinedFlowRelay::start(UniqueFd(pair[1]), destination);

    // Every byte value, so nothing is read as text or rewritten on the way.
    std::string request;
    // Four passes over all 256 byte values make a 1024-byte request.
    for (int i = 0; i < 4; ++i)
        for (int byte = 0; byte < 256; ++byte)
            request.push_back(static_cast<char>(byte));
    ASSERT_EQ(::send(application.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Closing the write side sends the end of stream that the relay must pass on to the server.
    ASSERT_EQ(::shutdown(application.get(), SHUT_WR), 0);

    UniqueFd server = testing::acceptWithin(listener.get());
    ASSERT_TRUE(server);
    // receiveToEnd returns only once the relay forwards the client's end of stream; without it the
    // server would never see the end.
    EXPECT_EQ(testing::receiveToEnd(server.get()), request) << "the client's end of stream reaches the server";
    // The server answers after the client has finished sending.
    const std::string answer = "answer after half-close";
    ASSERT_EQ(::send(server.get(), answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    // Closing the server's socket ends the upstream stream, which the relay must pass to the
    // application as its end.
    server.reset();
    // The answer sent after the half-close must still reach the application, so the relay must
    // keep the other direction open after one side ends.
    EXPECT_EQ(testing::receiveToEnd(application.get()), answer);
}

}  // namespace
}  // namespace declined_flow_relay_test
}  // namespace tervix::platform
