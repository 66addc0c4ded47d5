/*
 * Tests how a socket's owner is found from its two endpoints, using local sockets and fake `/proc`
 * trees built in temporary directories. The socket-table parser is fed fixed TCP, TCP6 and UDP
 * tables and matched against the addresses the tests build. `findOwner` and `socketIdsByDiag` are
 * checked against real loopback TCP and UDP sockets of this process. The descriptor scans
 * `pidHoldingSocket` and `RecentOwners` are checked against fake process directories whose fd
 * symlinks name socket inodes. The audit-token layout and the address helpers of `SocketAddress`
 * are also checked.
 */
#include "Platform/NetworkExtension/linux/SocketOwner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/NetworkExtension/linux/OriginalDestination.h"
#include "Platform/Process/AuditToken.h"
#include "tests/support/TempDir.h"

namespace tervix::platform {
namespace {

// Builds an IPv4 `SocketAddress` by writing a `sockaddr_in` into the generic storage; `length` is
// set to the `sockaddr_in` size so the result can be passed straight to `bind`, `connect` and
// `getsockname`.
SocketAddress ipv4(const char* address, std::uint16_t port) {
    SocketAddress out;
    auto& in = reinterpret_cast<sockaddr_in&>(out.storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in.sin_addr);
    out.length = sizeof in;
    return out;
}

// A connected loopback pair: the client's end and the accepted end.
struct LoopbackPair {
    UniqueFd client;
    UniqueFd accepted;
};

// Binding to port 0 lets the kernel choose a free port, and `getsockname` reads that port back
// into `address` so `connect` targets the real listener. On any failure the pair is returned with
// empty descriptors, which callers check. The listener closes on return, while the client and
// accepted ends stay open.
LoopbackPair connectOnLoopback() {
    LoopbackPair pair;
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = ipv4("127.0.0.1", 0);
    socklen_t length = address.length;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address.storage), length) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address.storage), &length) != 0) {
        return pair;
    }
    pair.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&address.storage), length) != 0) return pair;
    pair.accepted.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return pair;
}

// Two sockets between the same addresses in opposite directions: only both pairs together pick one.
constexpr const char* kTcpTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 01004D0A:01BB 01004D0A:D431 01 00000000:00000000 00:00000000 00000000     0        0 11111 1 0 20 4 30 10 "
    "-1\n"
    "   1: 01004D0A:D431 01004D0A:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 22222 1 0 20 4 30 10 "
    "-1\n";
constexpr const char* kTcp6Table =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF000001004D0A:D431 0000000000000000FFFF000001004D0A:01BB 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 33333 1 0 20 4 30 10 -1\n";

TEST(SocketOwner, TableLinesMatchOnBothAddressPairs) {
    // Both ends share one host address and differ only in port, so the lookup must match the local
    // and remote pair together and in order.
    const auto client = ipv4("10.77.0.1", 54321);
    const auto destination = ipv4("10.77.0.1", 443);
    EXPECT_EQ(socketOwner::socketIdsFromTable(kTcpTable, false, client, destination),
              (socketOwner::SocketIds{1000, 22222}));
    // Swapping the ends is expected to select the opposite-direction line, the one with uid 0 and
    // inode 11111.
    EXPECT_EQ(socketOwner::socketIdsFromTable(kTcpTable, false, destination, client),
              (socketOwner::SocketIds{0, 11111}));
    // No line in the table has this remote port, so the result is empty.
    EXPECT_FALSE(socketOwner::socketIdsFromTable(kTcpTable, false, client, ipv4("10.77.0.1", 444)));
    // An IPv6 client socket that reached an IPv4 destination appears with mapped addresses.
    EXPECT_EQ(socketOwner::socketIdsFromTable(kTcp6Table, true, client, destination),
              (socketOwner::SocketIds{1001, 33333}));
}

TEST(SocketOwner, FindsThisProcessAsTheOwnerOfItsClientSocket) {
    const auto pair = connectOnLoopback();
    ASSERT_TRUE(pair.client && pair.accepted);
    // The client's local end is the accepted socket's peer; its remote end is the listener.
    const auto clientEnd = peerAddressOf(pair.accepted.get());
    const auto serverEnd = localAddressOf(pair.accepted.get());
    ASSERT_TRUE(clientEnd && serverEnd);

    // Only the table lookup is required to succeed; the `sock_diag` result is compared only when
    // it returns a value.
    const auto viaDiag = socketOwner::socketIdsByDiag(*clientEnd, *serverEnd);
    const auto table = fs::readFile("/proc/net/tcp");
    ASSERT_TRUE(table);
    const auto viaTable = socketOwner::socketIdsFromTable(*table, false, *clientEnd, *serverEnd);
    ASSERT_TRUE(viaTable);
    if (viaDiag) {
        EXPECT_EQ(*viaDiag, *viaTable) << "sock_diag and the socket table disagree";
    }

    // `findOwner` must resolve the inode to this very process and report the effective uid that
    // created the socket.
    const auto owner = socketOwner::findOwner(*clientEnd, *serverEnd);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, ::getpid());
    EXPECT_EQ(owner->uid, ::geteuid());
}

// UDP sockets: one connected, one bound to the wildcard address and never connected.
constexpr const char* kUdpTable =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
    "drops\n"
    "  1: 00000000:C350 00000000:0000 07 00000000:00000000 00:00000000 00000000  1002        0 44444 2 0 0\n"
    "  2: 01004D0A:C351 01004D0A:01BB 01 00000000:00000000 00:00000000 00000000  1003        0 55555 2 0 0\n"
    "  3: 0100007F:C351 00000000:0000 07 00000000:00000000 00:00000000 00000000  1004        0 66666 2 0 0\n";

TEST(SocketOwner, UdpTableLinesAllowWildcardEnds) {
    using socketOwner::Transport;
    const auto destination = ipv4("10.77.0.1", 443);
    // Each case pairs a local end with the ids expected for it against the same destination, and
    // `what` labels the failure output.
    struct Case {
        const char* what;
        SocketAddress local;
        std::optional<socketOwner::SocketIds> expected;
    };
    const Case cases[] = {
        {"unconnected, wildcard address", ipv4("10.77.0.1", 50000), socketOwner::SocketIds{1002, 44444}},
        {"connected wins over a loose match", ipv4("10.77.0.1", 50001), socketOwner::SocketIds{1003, 55555}},
        {"no socket on the port", ipv4("10.77.0.1", 50002), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(socketOwner::socketIdsFromTable(kUdpTable, false, c.local, destination, Transport::udp), c.expected)
            << c.what;
    }
    // TCP keeps to exact ends.
    EXPECT_FALSE(socketOwner::socketIdsFromTable(kUdpTable, false, ipv4("10.77.0.1", 50000), destination));
}

TEST(SocketOwner, FindsThisProcessAsTheOwnerOfItsUdpSockets) {
    // The receiver is bound to port 0, and `getsockname` then fills `target` with the real port.
    UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto target = ipv4("127.0.0.1", 0);
    socklen_t length = target.length;
    ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&target.storage), length), 0);
    ASSERT_EQ(::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&target.storage), &length), 0);
    // Each iteration uses a fresh sender, first connected to the receiver and then unconnected, so
    // both kinds of UDP socket must be found.
    for (const bool connected : {true, false}) {
        UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (connected) {
            ASSERT_EQ(::connect(sender.get(), reinterpret_cast<sockaddr*>(&target.storage), length), 0);
        }
        // `sendto` also gives the unconnected sender its local port, so `localAddressOf` has an
        // endpoint to report.
        ASSERT_EQ(::sendto(sender.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&target.storage), length), 1);
        auto source = localAddressOf(sender.get());
        ASSERT_TRUE(source);
        // What a packet shows: the address it left from, even for a socket bound to the wildcard.
        reinterpret_cast<sockaddr_in&>(source->storage).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto owner = socketOwner::findOwner(*source, target, socketOwner::Transport::udp);
        ASSERT_TRUE(owner) << (connected ? "connected" : "unconnected");
        EXPECT_EQ(owner->pid, ::getpid());
    }
}

TEST(SocketOwner, PidScanLooksOnlyAtTheUidsProcesses) {
    // The temporary directory stands in for `/proc`, with one numbered directory per process and
    // an `fd` directory of symlinks.
    testing::TempDir proc;
    // Two fake processes; the descriptor links need no real target.
    for (const auto& [pid, target] : {std::pair{"100", "socket:[777]"}, std::pair{"250", "socket:[999]"}}) {
        std::filesystem::create_directories(proc / pid + "/fd");
        std::filesystem::create_symlink(target, proc / pid + "/fd/3");
    }
    // The lookups below are expected to work with this non-numeric entry present.
    std::filesystem::create_directories(proc / "self");
    EXPECT_EQ(socketOwner::pidHoldingSocket(999, ::geteuid(), proc.path()), 250);
    EXPECT_EQ(socketOwner::pidHoldingSocket(777, ::geteuid(), proc.path()), 100);
    // The fake directories are created by this process and belong to its effective uid, so asking
    // for any other uid is expected to find nothing.
    EXPECT_FALSE(socketOwner::pidHoldingSocket(999, ::geteuid() + 1, proc.path()));
    // An inode that no descriptor links to gives an empty result.
    EXPECT_FALSE(socketOwner::pidHoldingSocket(555, ::geteuid(), proc.path()));
}

TEST(SocketOwner, RecentOwnersAreAskedBeforeTheProcessTable) {
    testing::TempDir proc;
    auto holder = [&](const std::string& pid, const std::string& target) {
        std::filesystem::create_directories(proc / pid + "/fd");
        std::filesystem::create_symlink(target, proc / pid + "/fd/3");
    };
    holder("100", "socket:[777]");
    holder("250", "socket:[999]");
    // `RecentOwners` keeps the pids it has already found and checks those processes first on later
    // lookups.
    socketOwner::RecentOwners recent(proc.path());
    EXPECT_EQ(recent.pidHoldingSocket(777, ::geteuid()), 100);
    // A newer process shares the socket (as a child does): the scan of the whole table would
    // find it first, the owner just found is asked before it.
    holder("300", "socket:[777]");
    EXPECT_EQ(recent.pidHoldingSocket(777, ::geteuid()), 100);
    EXPECT_EQ(recent.pidHoldingSocket(999, ::geteuid()), 250);
    // Gone from the table, a recent owner is passed over.
    std::filesystem::remove_all(proc / "100");
    // Once the cached pid's directory is gone, the lookup falls back to the scan and finds the
    // remaining holder, 300.
    EXPECT_EQ(recent.pidHoldingSocket(777, ::geteuid()), 300);
    EXPECT_FALSE(recent.pidHoldingSocket(555, ::geteuid()));
}

TEST(SocketOwner, ProcessesHoldingManyDescriptorsAreReadLast) {
    testing::TempDir proc;
    auto holder = [&](const std::string& pid, size_t count, const std::string& target) {
        std::filesystem::create_directories(proc / pid + "/fd");
        for (size_t fd = 0; fd < count; ++fd)
            std::filesystem::create_symlink("socket:[" + std::to_string(100000 + fd) + "]",
                                            proc / pid + "/fd/" + std::to_string(fd));
        std::filesystem::create_symlink(target, proc / pid + "/fd/" + std::to_string(count));
    };
    // The newest process holds many descriptors, one of them shared with an older small one.
    holder("100", 3, "socket:[777]");
    // Process 500 holds more than `kFewDescriptors` descriptors, so it is read after process 100,
    // and the socket they share resolves to 100.
    holder("500", socketOwner::kFewDescriptors + 10, "socket:[777]");
    // Inode 888 is linked only from the large process, so a lookup for it has to read that process
    // in the end.
    std::filesystem::create_symlink("socket:[888]", proc / "500/fd/9999");
    EXPECT_EQ(socketOwner::pidHoldingSocket(777, ::geteuid(), proc.path()), 100);
    // What only the big one holds is still found, and once it is a recent owner, a small
    // process's socket is still not looked for in it first.
    socketOwner::RecentOwners recent(proc.path());
    EXPECT_EQ(recent.pidHoldingSocket(888, ::geteuid()), 500);
    // Having found 500 as a recent owner does not move it ahead of the small process for inode
    // 777.
    EXPECT_EQ(recent.pidHoldingSocket(777, ::geteuid()), 100);
}

TEST(SocketOwner, TheLatestIdsAreAskedFirstAndAThreadNamesItsProcess) {
    testing::TempDir proc;
    // `sys/kernel/ns_last_pid` gives the latest pid handed out, which lets `RecentOwners` try the
    // newest ids before a full scan.
    std::filesystem::create_directories(proc / "sys/kernel");
    ASSERT_TRUE(fs::replaceFile(proc / "sys/kernel/ns_last_pid", "701\n"));
    // Process 650's thread 700 was the last id handed out; an older process shares the socket.
    for (const auto* pid : {"100", "650", "700"}) {
        std::filesystem::create_directories(proc / pid + "/fd");
        std::filesystem::create_symlink("socket:[777]", proc / pid + "/fd/3");
    }
    // The status file of thread 700 names 650 as its Tgid, so the lookup is expected to report the
    // process 650 rather than the thread.
    ASSERT_TRUE(fs::replaceFile(proc / "700/status", "Name:\tworker\nTgid:\t650\nPid:\t700\n"));
    socketOwner::RecentOwners recent(proc.path());
    EXPECT_EQ(recent.pidHoldingSocket(777, ::geteuid()), 650);
    // Past the latest ids, the whole table is read.
    std::filesystem::remove_all(proc / "650");
    std::filesystem::remove_all(proc / "700");
    // After both newest entries are removed, only the full scan can find process 100.
    EXPECT_EQ(recent.pidHoldingSocket(777, ::geteuid()), 100);
}

TEST(SocketOwner, AuditTokenCarriesPidUidAndGid) {
    const auto token = socketOwner::auditTokenFor({4242, 501, 20});
    ASSERT_EQ(token.size(), kAuditTokenSize);
    // Reads the 32-bit word at `index` in host byte order; `memcpy` avoids an unaligned read from
    // the byte buffer.
    auto word = [&](size_t index) {
        std::uint32_t value = 0;
        std::memcpy(&value, token.data() + index * 4, 4);
        return value;
    };
    EXPECT_EQ(word(5), 4242u);  // bytes 20-23
    EXPECT_EQ(word(1), 501u);   // effective user
    EXPECT_EQ(word(2), 20u);    // effective group
    EXPECT_EQ(word(3), 501u);   // real user
    EXPECT_EQ(word(4), 20u);    // real group
}

TEST(OriginalDestination, ConnectionMadeDirectlyIsNotRedirected) {
    const auto pair = connectOnLoopback();
    ASSERT_TRUE(pair.accepted);
    // A socket accepted from a direct loopback connection is expected to report no redirected
    // destination.
    EXPECT_FALSE(redirectedDestinationOf(pair.accepted.get()));
}

TEST(OriginalDestination, AddressesPrintWithTheSystemFormatter) {
    const auto address = ipv4("10.77.0.1", 443);
    EXPECT_EQ(address.addressText(), "10.77.0.1");
    EXPECT_EQ(address.port(), 443);
    EXPECT_FALSE(address.isLoopback());
    EXPECT_TRUE(ipv4("127.3.0.1", 1).isLoopback());
    EXPECT_TRUE(address.sameEndpoint(ipv4("10.77.0.1", 443)));
    EXPECT_FALSE(address.sameEndpoint(ipv4("10.77.0.1", 444)));
}

}  // namespace
}  // namespace tervix::platform
