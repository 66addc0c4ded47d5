#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NetworkExtension/linux/OriginalDestination.h"

// Finds the process that owns the client end of a TCP connection or of a UDP socket.
namespace tervix::platform::socketOwner {

enum class Transport { tcp, udp };

struct SocketIds {
    uid_t uid = 0;
    std::uint64_t inode = 0;
    bool operator==(const SocketIds&) const = default;
};

struct Owner {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The client's socket is the one whose local end is `local` (our peer) and whose remote end is
// `remote` (the original destination): first asked of sock_diag, else read from /proc/net.
// A UDP socket need not be connected nor bound to an address: one whose remote end is unset
// or whose local address is the wildcard also matches, when no exact one does.
[[nodiscard]] std::optional<SocketIds> findSocketIds(const SocketAddress& local, const SocketAddress& remote,
                                                     Transport transport = Transport::tcp);
[[nodiscard]] std::optional<SocketIds> socketIdsByDiag(const SocketAddress& local, const SocketAddress& remote,
                                                       Transport transport = Transport::tcp);
// From the text of /proc/net/tcp or udp (or tcp6 and udp6, where IPv4 ends appear as mapped
// addresses), matched on both address pairs.
[[nodiscard]] std::optional<SocketIds> socketIdsFromTable(std::string_view table, bool ipv6Table,
                                                          const SocketAddress& local, const SocketAddress& remote,
                                                          Transport transport = Transport::tcp);

// The process of `uid` that holds a descriptor for socket `inode`. Newer processes are looked
// at first: a connecting client has usually just started. Processes holding more than
// kFewDescriptors descriptors are read only after every other one: a browser or a long-lived
// agent may hold thousands, and a new client's lookup should not pay for reading them.
inline constexpr size_t kFewDescriptors = 256;
[[nodiscard]] std::optional<pid_t> pidHoldingSocket(std::uint64_t inode, uid_t uid,
                                                    const std::string& procRoot = "/proc");

// The processes that owned the latest sockets looked up, asked first: the kernel names no
// socket's process, and an application that connected once usually connects again, so most
// lookups read a few processes' descriptors instead of every process's.
class RecentOwners {
public:
    static constexpr size_t kCapacity = 16;

    explicit RecentOwners(std::string procRoot = "/proc");
    // The recent owners first, then the whole process table, each holding few descriptors;
    // then the ones holding many. The owner found becomes the most recent.
    [[nodiscard]] std::optional<pid_t> pidHoldingSocket(std::uint64_t inode, uid_t uid);

private:
    void remember(pid_t pid);
    void forget(const std::vector<pid_t>& gone);

    const std::string procRoot_;
    const bool countsDescriptors_;  // procfs gives a descriptor folder's size as its count
    mutable std::mutex mutex_;
    std::deque<pid_t> pids_;  // most recent first
};

[[nodiscard]] std::optional<Owner> findOwner(const SocketAddress& local, const SocketAddress& remote,
                                             Transport transport = Transport::tcp);

// 32 bytes: the pid in bytes 20-23 in host order, the effective and real user and group ids
// in the words before it.
[[nodiscard]] std::vector<std::uint8_t> auditTokenFor(const Owner& owner);

}  // namespace tervix::platform::socketOwner
