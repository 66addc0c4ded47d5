#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"

namespace tervix::platform::fs {

// Whether the last component of a path may be a symbolic link.
enum class Links { follow, refuse };

// Opens a file that another user or a repository may control, to read it: the open never waits
// (a FIFO, socket, directory or device is not opened, or is refused once open), and a descriptor
// comes back only for a regular file. Invalid otherwise, with errno ENOENT when nothing is there.
[[nodiscard]] UniqueFd openRegularFile(const std::string& path, Links links = Links::follow);

// Opens a regular file to append to, creating it with `createMode` when missing, on the same
// terms and never through a symbolic link.
[[nodiscard]] UniqueFd openRegularFileToAppend(const std::string& path, mode_t createMode);

// The whole content of a regular file, or nothing when it cannot be read; anything else at
// `path` (and a symbolic link with Links::refuse) counts as unreadable, at once.
[[nodiscard]] std::optional<std::string> readFile(const std::string& path, Links links = Links::follow);

// The size of the open file `fd`, or nothing when it cannot be found out.
[[nodiscard]] std::optional<std::int64_t> fileSize(int fd);

// Up to `length` bytes of `fd` from `offset`, leaving its position alone: shorter only when
// the file ends sooner, nothing on a read error.
[[nodiscard]] std::optional<std::string> readAt(int fd, std::int64_t offset, std::size_t length);

// mkdir -p. `mode` applies to the folders it creates (the umask still applies).
[[nodiscard]] bool makeDirectories(const std::string& path, mode_t mode = 0777);

// mkdir -p whose created folders get exactly `mode`, whatever the umask; folders that already
// exist are left as they are.
[[nodiscard]] bool makeDirectoriesWithMode(const std::string& path, mode_t mode);

// Appends `data` with one write() on an O_APPEND descriptor, creating the file when missing,
// so entries of parallel writers never interleave. Only a regular file is appended to.
[[nodiscard]] bool appendWhole(const std::string& path, std::string_view data, mode_t createMode = 0666);

// Appends `data` with one write() to a log under a shared folder: never through a symbolic
// link, only to a regular file, and only to one this process's user owns, so another user
// cannot plant a file there and have our lines land in it.
[[nodiscard]] bool appendWholeToOwnFile(const std::string& path, std::string_view data, mode_t createMode = 0644);

// A regular file (after following links) that the current user may execute.
[[nodiscard]] bool isExecutableFile(const std::string& path);

// Replaces `path` whole: a temporary file unique to this writer beside the target
// (<name>.<pid>.<random>.tmp, created exclusively, never through a symlink), one full
// write, the final mode, then rename over the target. Readers see the old file or the new one.
[[nodiscard]] bool replaceFile(const std::string& path, std::string_view data, mode_t mode = 0600);
// The same for `name` inside the open folder `directory`, wherever that folder has moved.
[[nodiscard]] bool replaceFileAt(int directory, const std::string& name, std::string_view data, mode_t mode);
// Puts `name` in place whole, as above, only while no file of that name exists: a file that
// appears meanwhile is never replaced. False when the name exists or the write fails.
[[nodiscard]] bool createFileAt(int directory, const std::string& name, std::string_view data, mode_t mode);

struct DirectoryEntry {
    std::string name;
    std::optional<std::chrono::system_clock::time_point> modified;
    bool isDirectory = false;
    bool isRegular = false;
    std::optional<std::int64_t> size;  // of the entry itself, never of what a link names
};

// The entries of one folder (no "." or ".."), in the file system's order.
[[nodiscard]] std::optional<std::vector<DirectoryEntry>> listDirectory(const std::string& path);
// The same for the open folder `directory`, wherever that folder has moved.
[[nodiscard]] std::optional<std::vector<DirectoryEntry>> listDirectoryAt(int directory);

[[nodiscard]] bool removeFile(const std::string& path);
// Removes `name` (never a folder) inside the open folder `directory`.
[[nodiscard]] bool removeFileAt(int directory, const std::string& name);
[[nodiscard]] bool exists(const std::string& path);
// Nothing is at `path`, not even a link; a path that cannot be looked at (a folder on the way
// that may not be searched) is not taken for absent.
[[nodiscard]] bool isAbsent(const std::string& path);

// A real folder (not a symlink) owned by the current user and not writable by group or others.
[[nodiscard]] bool isPrivateDirectory(const std::string& path);

// Whether this process's user may write to `path` (the access(2) test, read-only mounts included).
[[nodiscard]] bool isWritable(const std::string& path);

// A new folder only this user can enter (0700), named `prefix` and a random suffix inside
// `parent`; nothing when it cannot be made. Files kept there cannot be planted or read by
// other users of a shared temporary folder.
[[nodiscard]] std::optional<std::string> makePrivateDirectory(const std::string& parent, std::string_view prefix);
// Removes a folder and everything in it, never following symlinks; failures ignored.
void removeTree(const std::string& path);

}  // namespace tervix::platform::fs
