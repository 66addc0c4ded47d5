/*
 * Guards the files and folders that root services and one login user share. Every entry is judged
 * by whyUntrusted against an Owners set: root, the effective uid, and an optional agent uid read
 * from a setting only root may own. Reads open the parent folder with O_NOFOLLOW, judge it, then
 * judge the file before and after opening it through that folder's descriptor. Writers get a
 * judged folder descriptor from openSharedDirectory and create, replace or append through it.
 * Rejections are logged through a process-wide map keyed by path, so one reason for one unchanged
 * entry is logged once, and a later success clears it.
 */
#include "Platform/FileSystem/SharedFiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Text/Trim.h"

namespace tervix::platform::fs {
namespace {

// No group or other write bits, so a folder created with this mode passes the check in
// whyUntrusted.
constexpr mode_t kFolderMode = 0755;
// The agent-user setting is one short line; readAll silently drops anything past this many bytes.
constexpr size_t kSettingLimit = 256;

// The users whose files this process trusts.
struct Owners {
    uid_t self = 0;
    std::optional<uid_t> agent;

    // Root is always trusted. Comparing with an empty `agent` is false, so no uid matches it.
    [[nodiscard]] bool trusts(uid_t uid) const { return uid == 0 || uid == self || uid == agent; }

    // Joins the trusted names with commas and a final "or". With self 501 and agent 502 this gives
    // "root, the agent user (uid 502) or this user (uid 501)". With self 501 and no agent it gives
    // "root or this user (uid 501); no agent user is set".
    [[nodiscard]] std::string describe() const {
        std::vector<std::string> names = {"root"};
        if (agent && *agent != 0) names.push_back("the agent user (uid " + std::to_string(*agent) + ")");
        if (self != 0 && self != agent) names.push_back("this user (uid " + std::to_string(self) + ")");
        std::string out;
        for (size_t i = 0; i < names.size(); ++i)
            out += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
        return agent ? out : out + "; no agent user is set";
    }
};

enum class Kind { folder, file };

// Why an entry may have been made or changed by someone this process does not trust.
std::optional<std::string> whyUntrusted(const struct stat& st, Kind kind, const Owners& owners) {
    // Type checks come first, so a link or FIFO is reported as such whoever owns it. The
    // link-count check applies only to files, since a folder always has several links.
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (kind == Kind::folder && !S_ISDIR(st.st_mode)) return "not a directory";
    if (kind == Kind::file && !S_ISREG(st.st_mode)) return "not a regular file";
    if (!owners.trusts(st.st_uid)) return "owned by uid " + std::to_string(st.st_uid) + ", not " + owners.describe();
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
    // A second name may be a hard link someone else made to a file they could not write.
    if (kind == Kind::file && st.st_nlink != 1) return "a file with " + std::to_string(st.st_nlink) + " links";
    return std::nullopt;
}

// Reads until end of file or `limit`, retrying EINTR. A read error discards any partial data and
// gives nothing, which the caller treats as unreadable rather than ignored.
std::optional<std::string> readAll(int fd, size_t limit) {
    std::string out;
    char buffer[65536];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// No text and no whyIgnored means missing or unreadable. whyIgnored set means rejected. `st` feeds
// identity() so the log line is not repeated.
struct Checked {
    std::optional<std::string> text;
    std::optional<std::string> whyIgnored;
    struct stat st {};  // of the entry that was judged
};

// Reads `name` in the open folder `directory`, already judged, when the file passes the check.
Checked readCheckedAt(int directory, const std::string& name, const Owners& owners, size_t limit) {
    Checked out;
    // Called twice, on the entry before opening and on the open descriptor, so a swap made between
    // the two is still judged. It records the first reason found.
    const auto trusted = [&] {
        auto why = whyUntrusted(out.st, Kind::file, owners);
        if (why) out.whyIgnored = std::move(why);
        return !out.whyIgnored;
    };
    // A failed fstatat, for example ENOENT, returns with nothing set: the file counts as absent,
    // not ignored.
    if (::fstatat(directory, name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0 || !trusted()) return out;
    // O_NOFOLLOW refuses a link swapped in after fstatat. O_NONBLOCK keeps a FIFO swapped in from
    // blocking the open.
    UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &out.st) != 0 || !trusted()) return out;
    out.text = readAll(fd.get(), limit);
    return out;
}

// Reads `path` when it and its folder pass the check. The folder is held open, so the file
// is judged and read in the folder that was judged; the file is judged before it is opened
// (so a FIFO or device is never opened) and again once open.
Checked readChecked(const std::string& path, const Owners& owners, size_t limit) {
    Checked out;
    // The prefix makes the logged reason read, for example, "its folder is a symbolic link".
    const auto trusted = [&](Kind kind, std::string_view prefix) {
        auto why = whyUntrusted(out.st, kind, owners);
        if (why) out.whyIgnored = std::string(prefix) + *why;
        return !why;
    };
    const std::string folder(paths::parentOf(path));
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // When the open fails (a link, or not a directory), the path is lstat'ed so the reason can
    // still be judged and logged. When lstat fails too, the file is simply absent.
    if (!dir ? ::lstat(folder.c_str(), &out.st) != 0 : ::fstat(dir.get(), &out.st) != 0) return out;
    // A folder that passes the check but could not be opened, for example for lack of permission,
    // gives no text without being ignored.
    if (!trusted(Kind::folder, "its folder is ") || !dir) return out;
    return readCheckedAt(dir.get(), std::string(paths::fileName(path)), owners, limit);
}

// Paths whose ignored state was logged, with what identified that state, so one state is
// logged once however often it is read.
struct Reported {
    std::mutex mutex;
    std::map<std::string, std::string> states;
};

// Allocated once and never destroyed, so threads still logging during static destruction find it
// intact.
Reported& reported() {
    static auto* shared = new Reported();
    return *shared;
}

// True when `path` is new or its state differs from the recorded one, recording the new state. The
// same state twice gives true, then false. Touching the file changes the state, so it gives true
// again.
bool firstReport(const std::string& path, std::string state) {
    Reported& r = reported();
    std::lock_guard lock(r.mutex);
    auto [it, inserted] = r.states.try_emplace(path, state);
    if (inserted) return true;
    if (it->second == state) return false;
    it->second = std::move(state);
    return true;
}

// Called after a success, so the same rejection later is logged again.
void forgetReport(const std::string& path) {
    Reported& r = reported();
    std::lock_guard lock(r.mutex);
    r.states.erase(path);
}

// Device, inode, size, modification and change times. The change time moves on chmod and chown
// too, so a fixed permission or owner counts as a new state.
std::string identity(const struct stat& st) {
    return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
           std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ':' +
           std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
}

void reportIgnored(const std::string& path, const std::string& why, const struct stat& st, const Logger& log) {
    if (firstReport(path, why + '|' + identity(st))) log.error("ignored %{public}s: %{public}s", path, why);
}

// Surrounding whitespace is trimmed. Text made entirely of digits is a numeric uid. Anything else,
// such as "501x" (from_chars stops early) or a number too large for uid_t, is looked up as a login
// name.
std::optional<uid_t> uidNamed(std::string_view text) {
    text = text::trimmed(text, text::kWhitespaceAndLineBreaks);
    if (text.empty()) return std::nullopt;
    uid_t uid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (error == std::errc() && end == text.data() + text.size()) return uid;
    const std::string name(text);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // The fixed 16384-byte buffer is not retried: an entry that does not fit (ERANGE), like an
    // unknown name, gives nothing.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
        return std::nullopt;
    }
    return result->pw_uid;
}

Owners currentOwners() {
    // The effective uid, so a service running as root has self 0.
    return Owners{::geteuid(), agentUser()};
}

UniqueFd openToAppendAt(int directory, const std::string& name, mode_t mode) {
    // O_NONBLOCK keeps a FIFO at `name` from blocking, and O_NOFOLLOW with O_CREAT refuses a link.
    // The owner is not checked here.
    UniqueFd fd(
        ::openat(directory, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
    struct stat st {};
    // A file with a second name is refused, so a hard link made to another user's file receives
    // nothing.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return {};
    return fd;
}

}  // namespace

// The answer is cached under the setting's path and its lstat identity, and read again only when
// either changes. A missing setting has an empty state, so its absence is cached too.
std::optional<uid_t> agentUser() {
    struct Cache {
        std::mutex mutex;
        std::string path;
        std::string state;
        std::optional<uid_t> user;
    };
    static auto* cache = new Cache();
    const std::string path = paths::hostPath(kAgentUserSetting);
    struct stat st {};
    const std::string state = ::lstat(path.c_str(), &st) == 0 ? identity(st) : std::string();
    std::lock_guard lock(cache->mutex);
    if (path == cache->path && state == cache->state) return cache->user;
    // Only root may say whose files root's services act on.
    const auto setting = readChecked(path, Owners{0, std::nullopt}, kSettingLimit);
    cache->path = path;
    cache->state = state;
    cache->user = setting.text ? uidNamed(*setting.text) : std::nullopt;
    return cache->user;
}

SharedFile readSharedFile(const std::string& path, const Logger& log) {
    // No size limit for shared files.
    auto checked = readChecked(path, currentOwners(), std::numeric_limits<size_t>::max());
    if (checked.whyIgnored) {
        reportIgnored(path, *checked.whyIgnored, checked.st, log);
        return {std::nullopt, true};
    }
    forgetReport(path);
    return {std::move(checked.text), false};
}

// Never creates the folder. A missing one gives an empty descriptor, without logging and without
// clearing an earlier report.
UniqueFd openSharedFolderToRead(const std::string& path, const Logger& log) {
    struct stat st {};
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir ? ::lstat(path.c_str(), &st) != 0 : ::fstat(dir.get(), &st) != 0) return {};
    if (auto why = whyUntrusted(st, Kind::folder, currentOwners())) {
        reportIgnored(path, *why, st, log);
        return {};
    }
    forgetReport(path);
    return dir;
}

SharedFile readSharedFileAt(int directory, const std::string& name, const std::string& path, const Logger& log) {
    // The same judgement as readSharedFile, made relative to a folder that was already judged when
    // it was opened.
    auto checked = readCheckedAt(directory, name, currentOwners(), std::numeric_limits<size_t>::max());
    if (checked.whyIgnored) {
        reportIgnored(path, *checked.whyIgnored, checked.st, log);
        return {std::nullopt, true};
    }
    forgetReport(path);
    return {std::move(checked.text), false};
}

UniqueFd openSharedDirectory(const std::string& path, const Logger& log) {
    const Owners owners = currentOwners();
    bool created = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Any lstat failure other than absence, such as a folder on the way that cannot be
        // searched, gives nothing without creating.
        if (errno != ENOENT) return {};
        // A folder made by a user the services do not trust would shut them out of it.
        if (owners.self != 0 && owners.agent && owners.agent != owners.self) {
            if (firstReport(path, "not creating")) {
                log.error("not creating %{public}s: only root or the agent user (uid %{public}ld) creates it", path,
                          *owners.agent);
            }
            return {};
        }
        if (!makeDirectories(std::string(paths::parentOf(path)), kFolderMode)) return {};
        created = ::mkdir(path.c_str(), kFolderMode) == 0;
        // EEXIST means another process created it in the meantime; that folder is then opened and
        // judged like any other.
        if (!created && errno != EEXIST) return {};
    }
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir ? ::lstat(path.c_str(), &st) != 0 : ::fstat(dir.get(), &st) != 0) return {};
    // Only for a folder made here, undoing the umask. `st` is updated to match the new mode so the
    // final check sees it.
    if (dir && created && ::fchmod(dir.get(), kFolderMode) == 0) st.st_mode = S_IFDIR | kFolderMode;
    // Root hands a folder of its own to the agent user, whose programs write here too.
    if (dir && owners.self == 0 && owners.agent.value_or(0) != 0 && st.st_uid == 0 &&
        !whyUntrusted(st, Kind::folder, owners) && ::fchown(dir.get(), *owners.agent, static_cast<gid_t>(-1)) == 0) {
        st.st_uid = *owners.agent;
    }
    // With no open descriptor but a trusted entry, this still returns the empty descriptor.
    if (auto why = whyUntrusted(st, Kind::folder, owners)) {
        reportIgnored(path, *why, st, log);
        return {};
    }
    forgetReport(path);
    return dir;
}

bool writeSharedFile(const std::string& path, std::string_view data, mode_t mode, const Logger& log) {
    const UniqueFd dir = openSharedDirectory(std::string(paths::parentOf(path)), log);
    // replaceFileAt writes a temporary file inside the judged folder and renames it over `name`.
    return dir && replaceFileAt(dir.get(), std::string(paths::fileName(path)), data, mode);
}

bool createSharedFile(const std::string& path, std::string_view data, mode_t mode, const Logger& log) {
    const UniqueFd dir = openSharedDirectory(std::string(paths::parentOf(path)), log);
    return dir && createFileAt(dir.get(), std::string(paths::fileName(path)), data, mode);
}

bool appendRotatingSharedFile(const std::string& path, std::string_view data, mode_t mode, std::uint64_t sizeCap,
                              const Logger& log) {
    // Through the folder's descriptor: its other writer may move it and leave a symlink behind.
    const UniqueFd dir = openSharedDirectory(std::string(paths::parentOf(path)), log);
    if (!dir) return false;
    const std::string name(paths::fileName(path));
    UniqueFd fd = openToAppendAt(dir.get(), name, mode);
    if (!fd) return false;
    struct stat st {};
    // For example, with a cap of 1000 and a 950-byte file, adding 100 bytes gives 1050, so the
    // file rotates first. When fstat fails there is no rotation.
    if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) + data.size() > sizeCap) {
        // renameat() moves the name we opened; a symlink planted since then is never followed.
        fd.reset();
        // The descriptor is closed first. renameat replaces any existing "<name>.1".
        if (::renameat(dir.get(), name.c_str(), dir.get(), (name + ".1").c_str()) != 0) return false;
        fd = openToAppendAt(dir.get(), name, mode);
        if (!fd) return false;
    }
    size_t written = 0;
    // Partial writes continue from where they stopped. An error or a zero-byte write ends the
    // loop, and the result is then false.
    while (written < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // On the open descriptor, so a file created with other permissions is corrected.
    (void)::fchmod(fd.get(), mode);
    return written == data.size();
}

}  // namespace tervix::platform::fs
