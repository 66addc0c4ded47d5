#include "Platform/Network/NWConnection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "tests/support/BoundedWaits.h"
#include "tests/support/BusyQueue.h"
#include "tests/support/LoopbackSocket.h"

namespace tervix::platform {
namespace {

// The local port of a socket of this process.
std::uint16_t localPortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

std::uint16_t peerPortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// The sockets this process holds open, by their inode.
std::set<std::string> openSockets() {
    std::set<std::string> sockets;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:")) sockets.insert(target);
    }
    return sockets;
}

// Cancelled from its own first news, before the dial: the server never hears of it. The test's
// own connection, made after, is the first and only one the server gets.
TEST(NWConnection, CancelledBeforeItsDialNeverReachesTheServer) {
    auto listener = testing::bindLoopback(SOCK_STREAM);
    ASSERT_TRUE(listener.fd);
    ASSERT_EQ(::listen(listener.fd.get(), 8), 0);
    auto connection = NWConnection::create("127.0.0.1", listener.port);
    // Its news is told in place while the queue is idle, so the cancel comes on the dialling
    // thread itself, before the dial.
    connection->runHandlersOnReactor();
    std::promise<void> cancelled;
    connection->setStateUpdateHandler([&](NWConnection::State state, std::optional<NetworkError>) {
        if (state == NWConnection::State::preparing) connection->cancel();
        if (state == NWConnection::State::cancelled) cancelled.set_value();
    });
    connection->start(DispatchQueue::serial("dev.tervix.test.nwconnection"));
    ASSERT_TRUE(testing::settlesWithin(cancelled.get_future()));

    const auto ours = testing::dialLoopback(listener.port);
    ASSERT_TRUE(ours);
    const auto first = testing::acceptWithin(listener.fd.get());
    ASSERT_TRUE(first);
    EXPECT_EQ(peerPortOf(first.get()), localPortOf(ours.get())) << "the cancelled connection reached the server";
    pollfd more{listener.fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&more, 1, 0), 0) << "another connection reached the server";
}

// Cancelled while the dial is being made (here when the dial's own failure is handed to the
// queue, before the connection has its socket): the socket is closed all the same.
TEST(NWConnection, CancelledDuringItsDialKeepsNoSocket) {
    const auto before = openSockets();
    // A broadcast address: the kernel refuses a TCP dial to it at once.
    auto connection = NWConnection::create("255.255.255.255", 443);
    auto queue = std::make_shared<testing::BusyQueue>();
    queue->whenGivenWork([&] { connection->cancel(); });
    connection->start(queue);
    EXPECT_EQ(connection->state(), NWConnection::State::cancelled);
    EXPECT_EQ(openSockets(), before);
    // The dial's news, still held by the queue, holds the socket, which holds the queue.
    queue->runAll();
}

}  // namespace
}  // namespace tervix::platform
