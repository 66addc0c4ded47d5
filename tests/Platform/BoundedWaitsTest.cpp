// The tests' bounded reads and waits, which every other test's deadlines rest on: each takes
// what it says and no more, and a peer or child that stays silent fails the test at its line.
#include "tests/support/BoundedWaits.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

namespace tervix::testing {
namespace {

using namespace std::chrono_literals;

struct Pair {
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~Pair() {
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    void send(const std::string& bytes) const {
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void hangUp() { ::close(std::exchange(fds[1], -1)); }
    int fds[2]{-1, -1};
};

// What each read hands back from a peer that has sent 100 bytes, and then either hung up or
// stayed open; a read that waits beyond the peer's last byte fails the test.
TEST(BoundedWaits, EachReadTakesWhatItSaysAndNoMore) {
    const std::string sent(100, 'x');
    struct Case {
        const char* name;
        bool hangUp;
        std::function<std::string(int)> read;
        size_t expected;
        bool fails;
    };
    const Case cases[] = {
        {"exactly fewer than sent", false, [](int fd) { return receiveExactly(fd, 10, 2s); }, 10, false},
        {"exactly all sent", false, [](int fd) { return receiveExactly(fd, 100, 2s); }, 100, false},
        {"exactly more, peer open", false, [](int fd) { return receiveExactly(fd, 101, 100ms); }, 100, true},
        {"exactly more, peer gone", true, [](int fd) { return receiveExactly(fd, 101, 2s); }, 100, false},
        {"some, at most its size", false, [](int fd) { return receiveSome(fd, 7, 2s); }, 7, false},
        {"to the end, peer gone", true, [](int fd) { return receiveToEnd(fd, 2s); }, 100, false},
        {"to the end, peer open", false, [](int fd) { return receiveToEnd(fd, 100ms); }, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        pair.send(sent);
        if (c.hangUp) pair.hangUp();
        std::string got;
        if (c.fails) {
            EXPECT_NONFATAL_FAILURE(got = c.read(pair.fds[0]), "did not come within");
        } else {
            got = c.read(pair.fds[0]);
        }
        EXPECT_EQ(got.size(), c.expected);
        // What a read did not take is still there for the next one.
        if (!c.hangUp && c.expected < sent.size()) {
            EXPECT_EQ(receiveExactly(pair.fds[0], sent.size() - c.expected, 2s).size(), sent.size() - c.expected);
        }
    }
}

TEST(BoundedWaits, ASilentPeerOrChildFailsAtTheDeadline) {
    Pair pair;
    EXPECT_NONFATAL_FAILURE((void)receiveSome(pair.fds[0], 10, 50ms), "did not come within 50 ms");

    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)), 0);  // autobound
    ASSERT_EQ(::listen(listener, 1), 0);
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(acceptWithin(listener, 50ms).valid()), "did not come within");
    ::close(listener);

    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    EXPECT_NONFATAL_FAILURE((void)reapWithin(child, 50ms), "did not come within");
    EXPECT_EQ(::kill(child, 0), -1) << "the child outlived its deadline";
}

}  // namespace
}  // namespace tervix::testing
