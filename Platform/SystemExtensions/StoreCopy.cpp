/*
 * Copies a bundle folder entry by entry through directory descriptors, never by path below its
 * top. copyBundle opens and checks the source and makes the target, copyTree lists each folder and
 * recurses, and copyFile streams each regular file. One Budget, passed by reference through the
 * whole walk, caps entries and bytes across the tree. Each object is judged by fstat on the
 * descriptor that is then read, and each new file or folder is made private and gets its final
 * mode only once it is filled.
 */
#include "Platform/SystemExtensions/StoreCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Paths/Paths.h"

namespace tervix::platform::sysext {
namespace {

// Deeper than any bundle we ship; a deeper tree is refused rather than run out of descriptors.
constexpr int kMaxDepth = 32;
// Only what the owner may do survives, plus read and execute for everyone else.
constexpr mode_t kKeptBits = 0755;

// What is left of the copy's limits.
struct Budget {
    // Checked before it is decremented, so with 10000 to start, the 10001st entry anywhere in the
    // tree sees zero and is refused.
    std::size_t entries = kMaxBundleEntries;
    // Counted down by the bytes actually read, not by the sizes stat reports.
    std::uint64_t bytes = kMaxBundleBytes;
};

// Closing the DIR also closes the descriptor that fdopendir took over.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The message states the limit in words, so the static_assert below stops the build if
// kMaxBundleBytes no longer matches it.
constexpr std::string_view kTooLarge = "makes the bundle larger than 512 MiB";
static_assert(kMaxBundleBytes == std::uint64_t{512} << 20);

CopyResult refused(const std::string& path, std::string_view reason) {
    return {false, path + ": " + std::string(reason)};
}

// Reports the error in errno left by the call that just failed.
CopyResult failed(const std::string& path) {
    return {false, path + ": " + std::strerror(errno)};
}

// Retries after EINTR and resumes after short writes; a write of zero bytes counts as failure, so
// the loop cannot spin.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Only root and the copying user (the owner of a test's store) may have made or changed what
// the system runs.
std::optional<CopyResult> changeableByOthers(const struct stat& st, const std::string& shown) {
    // Judged on the stat of the opened descriptor, so the object checked is the one copied; for
    // example, a file owned by uid 501 passes when the effective uid is 501, and one owned by 502
    // is refused.
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return refused(shown, "belongs to uid " + std::to_string(st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused(shown, "is writable by group or others");
    return std::nullopt;
}

CopyResult copyFile(int sourceDir, int targetDir, const std::string& name, const std::string& shown, Budget& budget) {
    // O_NOFOLLOW makes a link put in since fstatat fail with ELOOP, and O_NONBLOCK keeps a FIFO
    // put in its place from blocking the open; S_ISREG below then refuses the FIFO.
    UniqueFd in(::openat(sourceDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return errno == ELOOP ? refused(shown, "is a symbolic link") : failed(shown);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return failed(shown);
    if (!S_ISREG(st.st_mode)) return refused(shown, "is not a regular file");
    if (auto refusal = changeableByOthers(st, shown)) return *refusal;
    // An early check that writes nothing; the loop still counts the bytes read, since the file can
    // grow while it is copied.
    if (static_cast<std::uint64_t>(st.st_size) > budget.bytes) return refused(shown, kTooLarge);
    // For example, 04755 becomes 0755 and 0640 stays 0640.
    const mode_t mode = st.st_mode & kKeptBits;
    // Created 0600 and exclusive, so an existing name fails instead of being written through, and
    // the file stays private until the fchmod below.
    UniqueFd out(::openat(targetDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return failed(shown);
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(shown);
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > budget.bytes) return refused(shown, kTooLarge);
        budget.bytes -= static_cast<std::uint64_t>(n);
        if (!writeAll(out.get(), buffer.data(), static_cast<size_t>(n))) return failed(shown);
    }
    // Set after the data, on the copy's own descriptor: the bits never depend on the umask.
    if (::fchmod(out.get(), mode) != 0) return failed(shown);
    return {true, ""};
}

CopyResult copyTree(int sourceDir, int targetDir, const std::string& shown, int depth, Budget& budget) {
    // Depth 0 is the top folder, so folders nested up to 32 levels are copied; each level keeps
    // its source, target and listing descriptors open.
    if (depth > kMaxDepth) return refused(shown, "is nested too deeply");
    // The listing reads its own descriptor, so `sourceDir` stays usable for the opens below.
    const int listed = ::openat(sourceDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return failed(shown);
    // Once fdopendir succeeds it owns `listed`; when it fails, the descriptor must still be closed
    // here.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listed));
    if (!dir) {
        ::close(listed);
        return failed(shown);
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = paths::join(shown, name);
        if (budget.entries == 0)
            return refused(shown, "holds more than " + std::to_string(kMaxBundleEntries) + " entries");
        --budget.entries;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW stats a link itself, so a link is seen and refused, never followed.
        if (::fstatat(sourceDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(path);
        if (S_ISLNK(st.st_mode)) return refused(path, "is a symbolic link");
        if (S_ISREG(st.st_mode)) {
            if (auto result = copyFile(sourceDir, targetDir, name, path, budget); !result.copied) return result;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return refused(path, "is not a regular file or folder");
        UniqueFd from(::openat(sourceDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The entry was a folder when fstatat ran, so either error means something else now stands
        // in its place, and it is reported as a link.
        if (!from) return errno == ELOOP || errno == ENOTDIR ? refused(path, "is a symbolic link") : failed(path);
        if (::fstat(from.get(), &st) != 0) return failed(path);
        if (auto refusal = changeableByOthers(st, path)) return *refusal;
        // Made 0700, and it fails if the name already exists; it is widened to 0755 only after its
        // contents are copied.
        if (::mkdirat(targetDir, name.c_str(), 0700) != 0) return failed(path);
        UniqueFd to(::openat(targetDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!to) return failed(path);
        if (auto result = copyTree(from.get(), to.get(), path, depth + 1, budget); !result.copied) return result;
        if (::fchmod(to.get(), kKeptBits) != 0) return failed(path);
    }
    return {true, ""};
}

}  // namespace

CopyResult copyBundle(const std::string& source, const std::string& target) {
    // O_NOFOLLOW refuses a link as the last part of the path; everything below is opened relative
    // to this descriptor.
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) return errno == ELOOP || errno == ENOTDIR ? refused(source, "is a symbolic link") : failed(source);
    struct stat st {};
    if (::fstat(from.get(), &st) != 0) return failed(source);
    if (auto refusal = changeableByOthers(st, source)) return *refusal;
    // Fails when `target` already exists, which keeps the rule that the target is made here.
    if (::mkdir(target.c_str(), 0700) != 0) return failed(target);
    UniqueFd to(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to) return failed(target);
    Budget budget;
    auto result = copyTree(from.get(), to.get(), source, 0, budget);
    // Only a complete copy is widened to 0755; a refused or failed one is left at 0700.
    if (result.copied && ::fchmod(to.get(), kKeptBits) != 0) return failed(target);
    return result;
}

}  // namespace tervix::platform::sysext
