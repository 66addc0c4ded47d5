/*
 * Builds a FileStamp from stat or fstat results; a failed call gives nothing.
 */
#include "Platform/FileSystem/FileStamp.h"

#include <sys/stat.h>

namespace tervix::platform::fs {

namespace {

FileStamp stampOf(const struct stat& st) {
    // Seconds and nanoseconds fold into one count: 2 s and 5 ns give 2000000005.
    return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_size), st.st_ino, st.st_dev};
}

}  // namespace

std::optional<FileStamp> fileStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stampOf(st);
}

std::optional<FileStamp> fileStamp(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return stampOf(st);
}

}  // namespace tervix::platform::fs
