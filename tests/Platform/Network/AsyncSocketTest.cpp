#include "Platform/Network/AsyncSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BoundedWaits.h"
#include "tests/support/BusyQueue.h"
#include "tests/support/WaitFor.h"

namespace tervix::platform {
namespace async_socket_test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kChunk = 65536;

struct Pair {
    UniqueFd peer;
    UniqueFd ours;
};

Pair socketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string pattern(size_t size, char seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i * 7 + i / 4099);
    return bytes;
}

void writeAll(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Several megabytes through a loaded machine's loopback.
std::string readToEnd(int fd) {
    return testing::receiveToEnd(fd, std::chrono::seconds(60));
}

// Reads until end of stream or an error; `finished` gets everything read. Counts in
// `offQueue` the completions that ran outside a turn of `queue`.
void readAll(const std::shared_ptr<AsyncSocket>& socket, const std::shared_ptr<DispatchQueue>& queue, std::string& got,
             std::atomic<int>& offQueue, std::promise<void>& finished) {
    socket->read(kChunk, [socket, queue, &got, &offQueue, &finished](Bytes bytes, std::optional<NetworkError> error) {
        if (!queue->isCurrent()) ++offQueue;
        if (error || bytes.empty()) return finished.set_value();
        got.append(bytes.begin(), bytes.end());
        readAll(socket, queue, got, offQueue, finished);
    });
}

void queueChunks(AsyncSocket& socket, const std::string& bytes) {
    for (size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), offset + kChunk));
        socket.write(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset), end), [](auto) {});
    }
}

// Both directions are far larger than the socket buffers, so the reading and the writing
// side each wait for the reactor at the same time and must not lose each other's interest;
// completions the reactor runs itself still run in a turn of their queue, in order.
TEST(AsyncSocket, ReadsAndWritesBlockedTogetherBothFinishUnchanged) {
    for (const bool onReactor : {false, true})
        for (const auto& queue : {DispatchQueue::global(), DispatchQueue::serial("dev.tervix.test.socket")}) {
            SCOPED_TRACE(std::string(onReactor ? "on the reactor, " : "") + queue->label());
            auto pair = socketPair();  // named members: lambdas below capture them
            UniqueFd& peer = pair.peer;
            UniqueFd& ours = pair.ours;
            const auto down = pattern(8 << 20, 'a');
            const auto up = pattern(8 << 20, 'z');
            auto socket = AsyncSocket::adopt(std::move(ours), queue);
            if (onReactor) socket->runCompletionsOnReactor();

            std::string got;
            std::atomic<int> offQueue{0};
            std::promise<void> finished;
            queue->async([&] { readAll(socket, queue, got, offQueue, finished); });
            queue->async([&] {
                queueChunks(*socket, up);
                socket->shutdownWriteAfterQueued();
            });
            std::thread peerWriter([&] {
                writeAll(peer.get(), down);
                ::shutdown(peer.get(), SHUT_WR);
            });
            const auto peerGot = readToEnd(peer.get());
            peerWriter.join();
            ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

            EXPECT_TRUE(peerGot == up) << "peer got " << peerGot.size() << " bytes";
            EXPECT_TRUE(got == down) << "socket got " << got.size() << " bytes";
            EXPECT_EQ(offQueue.load(), 0);
        }
}

// A close queued behind writes that cannot all go at once waits for them, even with no
// holder left.
TEST(AsyncSocket, CloseAfterWritesSendsEverythingQueuedFirst) {
    auto [peer, ours] = socketPair();
    const auto up = pattern(4 << 20, 'q');
    auto socket = AsyncSocket::adopt(std::move(ours), DispatchQueue::global());
    std::weak_ptr<AsyncSocket> weak = socket;
    queueChunks(*socket, up);
    socket->closeAfterWrites();
    socket.reset();

    EXPECT_TRUE(readToEnd(peer.get()) == up);
    for (int i = 0; i < 1000 && !weak.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(weak.expired());
}

// Two writes that wait for room finish in one reactor turn; while the reactor hands their
// completions over, a third write on another thread finishes at once. The queue gets all three
// in the order they finished.
TEST(AsyncSocket, CompletionsReachTheirQueueInTheOrderTheyFinished) {
    auto pair = socketPair();
    UniqueFd& peer = pair.peer;
    UniqueFd& ours = pair.ours;
    // A full send buffer: the first two writes wait for the peer to read.
    ASSERT_EQ(::fcntl(ours.get(), F_SETFL, O_NONBLOCK), 0);
    size_t filled = 0;
    for (const size_t chunk : {size_t{65536}, size_t{1}}) {
        const std::string bytes(chunk, 'f');
        for (ssize_t n; (n = ::send(ours.get(), bytes.data(), chunk, MSG_NOSIGNAL)) > 0;)
            filled += static_cast<size_t>(n);
    }
    auto queue = std::make_shared<testing::BusyQueue>();
    auto socket = AsyncSocket::adopt(std::move(ours), queue);
    socket->runCompletionsOnReactor();
    std::vector<int> finished;
    auto note = [&finished](int write) {
        return [&finished, write](std::optional<NetworkError> error) {
            EXPECT_FALSE(error);
            finished.push_back(write);
        };
    };
    socket->write(Bytes{'1'}, note(1));
    socket->write(Bytes{'2'}, note(2));
    EXPECT_EQ(queue->size(), 0u);
    queue->whenAskedToRunInPlace([&] { socket->write(Bytes{'3'}, note(3)); });

    const auto got = testing::receiveExactly(peer.get(), filled + 3);
    EXPECT_EQ(got.substr(filled), "123");
    ASSERT_TRUE(testing::waitFor([&] { return queue->size() == 3; }, 10s)) << queue->size() << " completions queued";
    queue->runAll();
    EXPECT_EQ(finished, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace async_socket_test
}  // namespace tervix::platform
