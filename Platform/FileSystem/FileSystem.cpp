/*
 * Wraps POSIX file calls for whole-file reads, appends, listings and directory creation, and the
 * read and write loops retry on EINTR. Opening goes through openRegular, which checks for a
 * regular file both before and after the open. Replacing or creating a file writes a uniquely
 * named temporary beside it and renames it into place, so readers see the old content or the
 * complete new content. Results are plain booleans or optionals.
 */
#include "Platform/FileSystem/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Paths/Paths.h"

namespace tervix::platform::fs {
namespace {

bool writeAll(int fd, std::string_view data) {
    // write may take only part of the data, so the rest goes out in further calls until nothing is
    // left.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::optional<std::string> readAll(int fd) {
    std::string out;
    struct stat st {};
    // The size only reserves space: reading continues to end of file, so bytes added meanwhile are
    // still read.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

std::string uniqueSuffix() {
    // Each thread has its own generator, seeded once, so concurrent writers need no lock; twelve
    // symbols from 36 make the suffix.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (int i = 0; i < 12; ++i)
        out += digits[generator() % 36];
    return out;
}

}  // namespace

namespace {

// Nothing but a regular file is opened where that can be seen beforehand (opening a device can
// itself have effects); the open cannot wait for a FIFO's peer, and the descriptor is checked
// again because the name may have changed in between.
UniqueFd openRegular(const std::string& path, int flags, Links links, mode_t createMode = 0) {
    struct stat st {};
    const int seen = links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    // A directory gives EISDIR and any other non-regular file gives EINVAL, and nothing is opened.
    if (seen == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return {};
    }
    // A missing path is an error unless this call may create the file; a stat error other than
    // ENOENT always ends here.
    if (seen != 0 && (errno != ENOENT || (flags & O_CREAT) == 0)) return {};
    // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOFOLLOW makes refuse also reject a
    // link swapped in after the check.
    flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(path.c_str(), flags, createMode));
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        errno = EINVAL;
        return {};
    }
    return fd;
}

}  // namespace

UniqueFd openRegularFile(const std::string& path, Links links) {
    return openRegular(path, O_RDONLY, links);
}

UniqueFd openRegularFileToAppend(const std::string& path, mode_t createMode) {
    return openRegular(path, O_WRONLY | O_APPEND | O_CREAT, Links::refuse, createMode);
}

std::optional<std::string> readFile(const std::string& path, Links links) {
    const UniqueFd fd = openRegularFile(path, links);
    if (!fd) return std::nullopt;
    return readAll(fd.get());
}

std::optional<std::int64_t> fileSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

std::optional<std::string> readAt(int fd, std::int64_t offset, std::size_t length) {
    std::string out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset) + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // End of file stops early, so the result may be shorter: 100 bytes asked for at offset 950
        // of a 1000-byte file give 50.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

namespace {

bool makeDirectoriesUnder(const std::string& path, mode_t mode, bool exactMode) {
    if (path.empty()) return false;
    struct stat st {};
    // An existing path succeeds only if it is a directory; a file there fails the whole call.
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::string parent(paths::parentOf(path));
    // Parents are made first, and the recursion stops once the parent equals the path or is "."
    // for a relative path.
    if (parent != path && parent != "." && !makeDirectoriesUnder(parent, mode, exactMode)) return false;
    // The umask reduces mkdir's mode, so exactMode sets it again with chmod; only directories
    // created here are changed.
    if (::mkdir(path.c_str(), mode) == 0) return !exactMode || ::chmod(path.c_str(), mode) == 0;
    // A directory made by another process in the meantime still counts as success.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool makeDirectories(const std::string& path, mode_t mode) {
    return makeDirectoriesUnder(path, mode, false);
}

bool makeDirectoriesWithMode(const std::string& path, mode_t mode) {
    return makeDirectoriesUnder(path, mode, true);
}

bool appendWhole(const std::string& path, std::string_view data, mode_t createMode) {
    const UniqueFd fd = openRegularFileToAppend(path, createMode);
    if (!fd) return false;
    for (;;) {
        // A single O_APPEND write puts the data at the current end; a short write returns false
        // and is not continued.
        const ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(data.size());
    }
}

bool appendWholeToOwnFile(const std::string& path, std::string_view data, mode_t createMode) {
    const UniqueFd fd = openRegularFileToAppend(path, createMode);
    struct stat st {};
    // Ownership is checked on the opened descriptor, after any creation, so a file owned by
    // another user is not appended to.
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    for (;;) {
        const ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(data.size());
    }
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // access checks X_OK against the real user and group IDs, not the effective ones.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool replaceFile(const std::string& path, std::string_view data, mode_t mode) {
    return replaceFileAt(AT_FDCWD, path, data, mode);
}

namespace {

// A temporary file unique to this writer beside the target, one full write, the final mode,
// then a rename with `flags` onto the target.
bool writeThenRenameAt(int directory, const std::string& name, std::string_view data, mode_t mode, unsigned int flags) {
    // For target "a.conf" the temporary is "a.conf.<pid>.<12 symbols>.tmp" in the same directory,
    // so the rename stays on one file system.
    const std::string temp = name + "." + std::to_string(::getpid()) + "." + uniqueSuffix() + ".tmp";
    // O_EXCL guarantees a fresh file, and mode 0600 keeps it to its owner until fchmod sets the
    // final mode.
    UniqueFd fd(::openat(directory, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    const bool written = writeAll(fd.get(), data) && ::fchmod(fd.get(), mode) == 0;
    // The file is closed before the rename and removed on any failure, so no temporary is left
    // behind.
    fd.reset();
    if (!written || ::renameat2(directory, temp.c_str(), directory, name.c_str(), flags) != 0) {
        ::unlinkat(directory, temp.c_str(), 0);
        return false;
    }
    return true;
}

}  // namespace

bool replaceFileAt(int directory, const std::string& name, std::string_view data, mode_t mode) {
    return writeThenRenameAt(directory, name, data, mode, 0);
}

bool createFileAt(int directory, const std::string& name, std::string_view data, mode_t mode) {
    // RENAME_NOREPLACE makes the rename fail when the name already exists, so an existing file is
    // never overwritten.
    return writeThenRenameAt(directory, name, data, mode, RENAME_NOREPLACE);
}

namespace {

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

std::vector<DirectoryEntry> entriesOf(DIR* dir) {
    std::vector<DirectoryEntry> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        DirectoryEntry out;
        out.name = std::string(name);
        struct stat st {};
        // Links are described, not followed; when the stat fails the entry keeps only its name and
        // default fields.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            out.modified =
                std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            out.isDirectory = S_ISDIR(st.st_mode);
            out.isRegular = S_ISREG(st.st_mode);
            out.size = static_cast<std::int64_t>(st.st_size);
        }
        entries.push_back(std::move(out));
    }
    return entries;
}

}  // namespace

std::optional<std::vector<DirectoryEntry>> listDirectory(const std::string& path) {
    const DirHandle dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return std::nullopt;
    return entriesOf(dir.get());
}

std::optional<std::vector<DirectoryEntry>> listDirectoryAt(int directory) {
    // A listing of its own: the caller's descriptor keeps its place and stays open.
    UniqueFd copy(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) return std::nullopt;
    const DirHandle dir(::fdopendir(copy.get()), ::closedir);
    if (!dir) return std::nullopt;
    (void)copy.release();
    return entriesOf(dir.get());
}

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool removeFileAt(int directory, const std::string& name) {
    return ::unlinkat(directory, name.c_str(), 0) == 0;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isAbsent(const std::string& path) {
    struct stat st {};
    // Other failures, such as EACCES, make both exists and isAbsent false.
    return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool isPrivateDirectory(const std::string& path) {
    struct stat st {};
    // Because lstat is used, a symbolic link to a directory never qualifies; group or other write
    // permission also disqualifies it.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isWritable(const std::string& path) {
    return ::access(path.c_str(), W_OK) == 0;
}

std::optional<std::string> makePrivateDirectory(const std::string& parent, std::string_view prefix) {
    std::string pattern = paths::join(parent, std::string(prefix) + "XXXXXX");
    // mkdtemp replaces the six X characters in place and creates the folder with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return pattern;
}

void removeTree(const std::string& path) {
    std::error_code ignored;
    // Errors are ignored, and whatever could not be removed stays.
    std::filesystem::remove_all(path, ignored);
}

}  // namespace tervix::platform::fs
