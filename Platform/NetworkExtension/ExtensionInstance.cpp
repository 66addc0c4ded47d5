#include "Platform/NetworkExtension/ExtensionInstance.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/Paths.h"

namespace tervix::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Two bytes of the claim file, each locked on its own (open-file-description locks, which only
// the last descriptor of the open file lets go, whatever else the process closes). The
// instance's byte is held by a running instance for its whole life and by a cleanup while it
// removes; the gate is held by a start or a cleanup while it looks, so a start never takes a
// cleanup for a running instance and a cleanup never removes under a start.
constexpr off_t kInstanceByte = 0;
constexpr off_t kGateByte = 1;

bool lockByte(int fd, off_t byte, std::chrono::milliseconds wait) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    const auto deadline = SteadyClock::now() + wait;
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void unlockByte(int fd, off_t byte) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    (void)::fcntl(fd, F_OFD_SETLK, &lock);
}

// The network namespace the calling thread lives in, by the number the kernel gives it.
std::string namespaceKey() {
    struct stat status {};
    if (::stat("/proc/thread-self/ns/net", &status) != 0) return "host";
    return "net" + std::to_string(status.st_ino);
}

// The claim file of `kind` in this namespace, opened only when it and its folder are this
// user's own and closed to everyone else: anyone who could open it could hold the claim.
UniqueFd openClaim(std::string_view kind, std::string& why) {
    const std::string folder = ExtensionInstance::folder();
    const std::string parent(paths::parentOf(folder));
    if (!fs::exists(parent) && !fs::makeDirectoriesWithMode(parent, 0755)) {
        why = "cannot make " + parent;
        return {};
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + folder + ": " + std::strerror(errno);
        return {};
    }
    const UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!directory || ::fstat(directory.get(), &status) != 0 || status.st_uid != ::geteuid() ||
        (status.st_mode & 077) != 0) {
        why = folder + " is not a private folder of uid " + std::to_string(::geteuid());
        return {};
    }
    const std::string name = std::string(kind) + "." + namespaceKey() + ".lock";
    UniqueFd claim(
        ::openat(directory.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!claim || ::fstat(claim.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        why = "cannot open the claim " + folder + "/" + name;
        return {};
    }
    return claim;
}

}  // namespace

std::string ExtensionInstance::folder() {
    return paths::hostPath("/private/var/run/dev.tervix.networkextension");
}

std::optional<ExtensionInstance> ExtensionInstance::claim(std::string_view kind, std::string& why) {
    UniqueFd claim = openClaim(kind, why);
    if (!claim) return std::nullopt;
    // Past the wait, a cleanup that hangs is no reason not to start: the instance byte decides.
    const bool gated = lockByte(claim.get(), kGateByte, kCleanupWait);
    const bool claimed = lockByte(claim.get(), kInstanceByte, std::chrono::milliseconds(0));
    if (gated) unlockByte(claim.get(), kGateByte);
    if (!claimed) {
        why = "another " + std::string(kind) + " runs in this network namespace";
        return std::nullopt;
    }
    return ExtensionInstance(std::move(claim));
}

ExtensionInstance::Cleanup ExtensionInstance::cleanUp(std::string_view kind, const std::function<bool()>& removeRules) {
    std::string why;
    const UniqueFd claim = openClaim(kind, why);
    // Where no claim can be opened no instance can run either: what is left is a dead one's.
    if (!claim) return removeRules() ? Cleanup::removed : Cleanup::failed;
    (void)lockByte(claim.get(), kGateByte, kCleanupWait);
    if (!lockByte(claim.get(), kInstanceByte, kEndingWait)) return Cleanup::leftToRunningInstance;
    return removeRules() ? Cleanup::removed : Cleanup::failed;
}

}  // namespace tervix::platform
