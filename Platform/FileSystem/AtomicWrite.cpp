/*
 * Resolves a chain of symbolic links to the last path it names, then rewrites that file through
 * replaceFile. An existing file keeps its permission bits, and a failure becomes a readable
 * message.
 */
#include "Platform/FileSystem/AtomicWrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/Paths.h"

namespace tervix::platform::fs {
namespace {
// The kernel's own limit on links followed while resolving one path.
constexpr int kMaxLinks = 40;
}  // namespace

std::string finalLinkTarget(const std::string& path) {
    std::string current = path;
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        // A link may report size zero, so 255 is assumed; the extra byte shows truncation, since a
        // read that fills the buffer means the link changed, and the original path is returned.
        std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
        if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return path;
        const std::string_view target(buffer.data(), static_cast<size_t>(n));
        // A relative target is joined to the folder holding the link, as the kernel resolves it.
        current = target.starts_with('/') ? std::string(target) : paths::join(paths::parentOf(current), target);
    }
    return path;
}

WriteResult writeFileKeepingMode(const std::string& path, std::string_view data, mode_t newFileMode) {
    const std::string target = finalLinkTarget(path);
    mode_t mode = newFileMode;
    if (struct stat st{}; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    errno = 0;
    if (replaceFile(target, data, mode)) return {true, {}};
    // replaceFile's clean-up after a failed step succeeds, so errno still names that step's cause.
    return {false, std::strerror(errno != 0 ? errno : EIO)};
}

}  // namespace tervix::platform::fs
