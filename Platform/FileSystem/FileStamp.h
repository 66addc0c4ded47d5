#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tervix::platform::fs {

// What identifies one version of a file: modification time to the nanosecond, size and
// inode. A plain rewrite within one time-stamp tick still changes the size or the inode.
struct FileStamp {
    std::int64_t mtimeNanoseconds = 0;
    std::int64_t size = 0;
    ino_t inode = 0;
    dev_t device = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path` (symlinks followed), or nothing when it cannot be read.
[[nodiscard]] std::optional<FileStamp> fileStamp(const std::string& path);
// The same for an open file.
[[nodiscard]] std::optional<FileStamp> fileStamp(int fd);

}  // namespace tervix::platform::fs
