#include "Platform/NetworkExtension/linux/SocketOwner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/magic.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Process/AuditToken.h"
#include "Platform/Text/Trim.h"

namespace tervix::platform::socketOwner {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

const sockaddr_in& v4(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr_in&>(address.storage);
}
const sockaddr_in6& v6(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr_in6&>(address.storage);
}

// The 16 address bytes as the kernel's socket tables hold them; IPv4 as an IPv4-mapped
// address when `mapped`, else in the first four bytes.
std::array<std::uint8_t, 16> rawAddress(const SocketAddress& address, bool mapped) {
    std::array<std::uint8_t, 16> raw{};
    if (address.family() == AF_INET6) {
        std::memcpy(raw.data(), &v6(address).sin6_addr, 16);
    } else if (mapped) {
        raw[10] = raw[11] = 0xff;
        std::memcpy(raw.data() + 12, &v4(address).sin_addr, 4);
    } else {
        std::memcpy(raw.data(), &v4(address).sin_addr, 4);
    }
    return raw;
}

// "0100007F:01BB": each 32-bit word printed as a number in host order, then the port; with
// `anyAddress`, the wildcard address.
std::string tableEndpointText(const SocketAddress& address, bool sixColumn, bool anyAddress = false) {
    auto raw = rawAddress(address, sixColumn && address.family() == AF_INET);
    if (anyAddress) raw.fill(0);
    const int words = sixColumn ? 4 : 1;
    std::string text;
    char buffer[16];
    for (int word = 0; word < words; ++word) {
        std::uint32_t value = 0;
        std::memcpy(&value, raw.data() + word * 4, 4);
        std::snprintf(buffer, sizeof buffer, "%08X", value);
        text += buffer;
    }
    std::snprintf(buffer, sizeof buffer, ":%04X", address.port());
    return text + buffer;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < line.size()) {
        const auto start = line.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        const auto end = std::min(line.find_first_of(" \t", start), line.size());
        out.push_back(line.substr(start, end - start));
        pos = end;
    }
    return out;
}

template <typename T>
std::optional<T> decimal(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

}  // namespace

namespace {

// One exact sock_diag lookup; the answer counts only when it names a socket on `localPort`.
// Each thread keeps its socket: opening one cost as much as the lookup itself. Requests are
// numbered, so an answer that came too late for an earlier one is passed over.
std::optional<SocketIds> diagLookup(const SocketAddress& local, const SocketAddress& remote, int protocol,
                                    std::uint16_t localPort) {
    thread_local UniqueFd netlink;
    thread_local std::uint32_t sequence = 0;
    if (!netlink) {
        netlink.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (!netlink) return std::nullopt;
        const timeval wait{1, 0};
        (void)::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, not a dump
    message.header.nlmsg_seq = ++sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(local.family());
    message.request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    message.request.idiag_states = ~0u;
    auto& id = message.request.id;
    id.idiag_sport = htons(local.port());
    id.idiag_dport = htons(remote.port());
    const size_t length = local.family() == AF_INET ? 4 : 16;
    std::memcpy(id.idiag_src, rawAddress(local, false).data(), length);
    std::memcpy(id.idiag_dst, rawAddress(remote, false).data(), length);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(netlink.get(), &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) {
        netlink.reset();
        return std::nullopt;
    }

    alignas(nlmsghdr) char buffer[8192];
    const nlmsghdr* header = nullptr;
    size_t size = 0;
    do {
        const ssize_t received = ::recv(netlink.get(), buffer, sizeof buffer, 0);
        if (received <= 0) {
            netlink.reset();
            return std::nullopt;
        }
        size = static_cast<size_t>(received);
        header = reinterpret_cast<const nlmsghdr*>(buffer);
        if (size < sizeof(nlmsghdr)) return std::nullopt;
    } while (header->nlmsg_seq != sequence);
    // Only the first message answers: the exact lookup yields one socket or an error.
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) || header->nlmsg_len > size) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (found->id.idiag_sport != htons(localPort)) return std::nullopt;
    return SocketIds{found->idiag_uid, found->idiag_inode};
}

}  // namespace

std::optional<SocketIds> socketIdsByDiag(const SocketAddress& local, const SocketAddress& remote, Transport transport) {
    if (local.family() != remote.family()) return std::nullopt;
    if (transport == Transport::tcp) return diagLookup(local, remote, IPPROTO_TCP, local.port());
    // The kernel looks a UDP socket up as for a datagram arriving at it, wildcards included:
    // the ends are given the other way round, and the answer names the socket's own port.
    if (auto ids = diagLookup(remote, local, IPPROTO_UDP, local.port())) return ids;
    return diagLookup(local, remote, IPPROTO_UDP, local.port());
}

std::optional<SocketIds> socketIdsFromTable(std::string_view table, bool ipv6Table, const SocketAddress& local,
                                            const SocketAddress& remote, Transport transport) {
    if (!ipv6Table && (local.family() == AF_INET6 || remote.family() == AF_INET6)) return std::nullopt;
    const bool udp = transport == Transport::udp;
    const auto localText = tableEndpointText(local, ipv6Table);
    const auto remoteText = tableEndpointText(remote, ipv6Table);
    const auto anyLocalText = tableEndpointText(local, ipv6Table, true);
    const auto unsetRemoteText =
        ipv6Table ? std::string("00000000000000000000000000000000:0000") : std::string("00000000:0000");
    std::optional<SocketIds> loose;  // a UDP socket matched through a wildcard
    size_t pos = table.find('\n');   // past the header line
    while (pos != std::string_view::npos && pos < table.size()) {
        const auto end = std::min(table.find('\n', pos + 1), table.size());
        const auto columns = fields(table.substr(pos + 1, end - pos - 1));
        pos = end;
        if (columns.size() < 10) continue;
        const bool localExact = equalIgnoringCase(columns[1], localText);
        const bool remoteExact = equalIgnoringCase(columns[2], remoteText);
        const bool localLoose = udp && (localExact || equalIgnoringCase(columns[1], anyLocalText));
        const bool remoteLoose = udp && (remoteExact || equalIgnoringCase(columns[2], unsetRemoteText));
        if (!(localExact && remoteExact) && !(localLoose && remoteLoose)) continue;
        const auto uid = decimal<uid_t>(columns[7]);
        const auto inode = decimal<std::uint64_t>(columns[9]);
        if (!uid || !inode || *inode == 0) continue;
        if (localExact && remoteExact) return SocketIds{*uid, *inode};
        if (!loose) loose = SocketIds{*uid, *inode};
    }
    return loose;
}

std::optional<SocketIds> findSocketIds(const SocketAddress& local, const SocketAddress& remote, Transport transport) {
    if (auto ids = socketIdsByDiag(local, remote, transport)) return ids;
    const bool udp = transport == Transport::udp;
    // A client's IPv6 socket may reach an IPv4 destination through a mapped address.
    for (const bool ipv6Table : {false, true}) {
        const char* path =
            udp ? (ipv6Table ? "/proc/net/udp6" : "/proc/net/udp") : (ipv6Table ? "/proc/net/tcp6" : "/proc/net/tcp");
        if (auto table = fs::readFile(path)) {
            if (auto ids = socketIdsFromTable(*table, ipv6Table, local, remote, transport)) return ids;
        }
    }
    return std::nullopt;
}

namespace {

enum class Holding { yes, no, tooMany, gone };

// Whether process `pid` of user `uid` holds a descriptor whose link reads `wanted`; with a
// `limit`, a process holding more descriptors than that is not read (tooMany). procfs gives
// the count as the folder's size; elsewhere the names are counted first.
Holding holdsSocket(const std::string& procRoot, pid_t pid, uid_t uid, std::string_view wanted,
                    std::optional<size_t> limit, bool countsDescriptors) {
    const std::string base = procRoot + "/" + std::to_string(pid);
    struct stat info {};
    if (::stat(base.c_str(), &info) != 0) return errno == ENOENT ? Holding::gone : Holding::no;
    if (info.st_uid != uid) return Holding::no;
    UniqueFd fdFolder(::open((base + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fdFolder) return Holding::no;
    if (limit && countsDescriptors && ::fstat(fdFolder.get(), &info) == 0 &&
        static_cast<size_t>(info.st_size) > *limit) {
        return Holding::tooMany;
    }
    DirHandle descriptors(::fdopendir(fdFolder.get()));
    if (!descriptors) return Holding::no;
    (void)fdFolder.release();  // owned by the folder handle now
    if (limit && !countsDescriptors) {
        size_t count = 0;
        while (const dirent* entry = ::readdir(descriptors.get()))
            count += entry->d_name[0] != '.';
        if (count > *limit) return Holding::tooMany;
        ::rewinddir(descriptors.get());
    }
    const int folder = ::dirfd(descriptors.get());
    char link[64];
    while (const dirent* entry = ::readdir(descriptors.get())) {
        if (entry->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(folder, entry->d_name, link, sizeof link - 1);
        if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == wanted) return Holding::yes;
    }
    return Holding::no;
}

std::string socketLink(std::uint64_t inode) {
    return "socket:[" + std::to_string(inode) + "]";
}

std::vector<pid_t> pidsNewestFirst(const std::string& procRoot) {
    std::vector<pid_t> pids;
    DirHandle proc(::opendir(procRoot.c_str()));
    if (!proc) return pids;
    while (const dirent* entry = ::readdir(proc.get())) {
        if (auto pid = decimal<pid_t>(entry->d_name); pid && *pid > 0) pids.push_back(*pid);
    }
    std::sort(pids.begin(), pids.end(), std::greater<>());
    return pids;
}

// `candidates` in order, those holding few descriptors first, then (with `readMany`) the rest
// in the same order.
// The ones found gone are added to `gone`, when given.
std::optional<pid_t> searchHolders(const std::string& procRoot, const std::vector<pid_t>& candidates,
                                   std::uint64_t inode, uid_t uid, bool countsDescriptors, bool readMany = true,
                                   std::vector<pid_t>* gone = nullptr) {
    const std::string wanted = socketLink(inode);
    std::vector<pid_t> many;
    for (const pid_t pid : candidates) {
        switch (holdsSocket(procRoot, pid, uid, wanted, kFewDescriptors, countsDescriptors)) {
            case Holding::yes:
                return pid;
            case Holding::tooMany:
                many.push_back(pid);
                break;
            case Holding::gone:
                if (gone) gone->push_back(pid);
                break;
            case Holding::no:
                break;
        }
    }
    if (!readMany) return std::nullopt;
    for (const pid_t pid : many) {
        if (holdsSocket(procRoot, pid, uid, wanted, std::nullopt, countsDescriptors) == Holding::yes) return pid;
    }
    return std::nullopt;
}

// The start of a small procfs file: one open, one read. Enough for the lines wanted here,
// which come first in their files.
std::optional<std::string> readStart(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    char buffer[512];
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

// The ids the kernel handed out last, newest first: a connecting client has usually just
// started, and asking these few spares reading the whole process table. None without procfs.
constexpr pid_t kLatestIds = 64;
std::vector<pid_t> latestIds(const std::string& procRoot) {
    std::vector<pid_t> ids;
    const auto lastText = readStart(procRoot + "/sys/kernel/ns_last_pid");
    auto last = lastText ? decimal<pid_t>(text::trimmed(*lastText, text::kWhitespaceAndLineBreaks)) : std::nullopt;
    for (pid_t id = last.value_or(0); id > 0 && id > *last - kLatestIds; --id)
        ids.push_back(id);
    return ids;
}

// The process a task belongs to: an id from latestIds may name a thread, whose descriptors
// are its process's.
pid_t processOf(const std::string& procRoot, pid_t task) {
    const auto status = readStart(procRoot + "/" + std::to_string(task) + "/status");
    constexpr std::string_view kTgid = "\nTgid:";
    const auto at = status ? status->find(kTgid) : std::string::npos;
    if (at == std::string::npos) return task;
    const auto rest = std::string_view(*status).substr(at + kTgid.size());
    return decimal<pid_t>(text::trimmed(rest.substr(0, rest.find('\n')))).value_or(task);
}

bool onProcfs(const std::string& path) {
    struct statfs info {};
    return ::statfs(path.c_str(), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

std::optional<pid_t> pidHoldingSocket(std::uint64_t inode, uid_t uid, const std::string& procRoot) {
    return searchHolders(procRoot, pidsNewestFirst(procRoot), inode, uid, onProcfs(procRoot));
}

RecentOwners::RecentOwners(std::string procRoot)
    : procRoot_(std::move(procRoot)), countsDescriptors_(onProcfs(procRoot_)) {}

void RecentOwners::remember(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (const auto at = std::find(pids_.begin(), pids_.end(), pid); at != pids_.end()) pids_.erase(at);
    pids_.push_front(pid);
    if (pids_.size() > kCapacity) pids_.pop_back();
}

std::optional<pid_t> RecentOwners::pidHoldingSocket(std::uint64_t inode, uid_t uid) {
    std::vector<pid_t> candidates;
    {
        std::lock_guard lock(mutex_);
        candidates.assign(pids_.begin(), pids_.end());
    }
    const auto recent = static_cast<std::ptrdiff_t>(candidates.size());
    auto addNew = [&](const std::vector<pid_t>& pids) {
        for (const pid_t pid : pids) {
            if (std::find(candidates.begin(), candidates.begin() + recent, pid) == candidates.begin() + recent)
                candidates.push_back(pid);
        }
    };
    addNew(latestIds(procRoot_));
    std::vector<pid_t> gone;
    auto pid = searchHolders(procRoot_, candidates, inode, uid, countsDescriptors_, false, &gone);
    if (pid) {
        pid = processOf(procRoot_, *pid);
    } else {
        candidates.resize(static_cast<size_t>(recent));
        addNew(pidsNewestFirst(procRoot_));
        pid = searchHolders(procRoot_, candidates, inode, uid, countsDescriptors_, true, &gone);
    }
    forget(gone);
    if (pid) remember(*pid);
    return pid;
}

void RecentOwners::forget(const std::vector<pid_t>& gone) {
    // An owner that has ended is not asked again: short-lived clients would otherwise fill
    // the list with processes that every later lookup passes over first.
    std::lock_guard lock(mutex_);
    std::erase_if(pids_, [&](pid_t pid) { return std::find(gone.begin(), gone.end(), pid) != gone.end(); });
}

std::optional<Owner> findOwner(const SocketAddress& local, const SocketAddress& remote, Transport transport) {
    static RecentOwners recent;
    const auto ids = findSocketIds(local, remote, transport);
    if (!ids) return std::nullopt;
    const auto pid = recent.pidHoldingSocket(ids->inode, ids->uid);
    if (!pid) return std::nullopt;
    struct stat info {};
    const gid_t gid = ::stat(("/proc/" + std::to_string(*pid)).c_str(), &info) == 0 ? info.st_gid : 0;
    return Owner{*pid, ids->uid, gid};
}

std::vector<std::uint8_t> auditTokenFor(const Owner& owner) {
    auto token = makeAuditToken(owner.pid);
    const std::uint32_t words[] = {owner.uid, owner.uid, owner.gid, owner.uid,
                                   owner.gid};  // auid, euid, egid, ruid, rgid
    std::memcpy(token.data(), words, sizeof words);
    return token;
}

}  // namespace tervix::platform::socketOwner
