#include "tests/support/RemoveTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "Platform/FileSystem/UniqueFd.h"

namespace tervix::testing {
namespace {

using platform::UniqueFd;

// Removes the entry `name` of the open folder `dir`, and everything below it when it is a folder.
void removeEntry(int dir, const char* name) {
    const UniqueFd folder(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        // A link, or anything else not a folder: the entry itself goes, never what it names.
        if (errno == ELOOP || errno == ENOTDIR) (void)::unlinkat(dir, name, 0);
        return;
    }
    emptyFolder(folder.get());
    (void)::unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

void emptyFolder(int dir) {
    UniqueFd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto closer = [](DIR* listing) { ::closedir(listing); };
    const std::unique_ptr<DIR, decltype(closer)> listing(listed ? ::fdopendir(listed.get()) : nullptr, closer);
    if (!listing) return;
    (void)listed.release();
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // What the listing says is not a folder is unlinked; one that is, or that has become one
        // since, is entered through its descriptor.
        const bool folder = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
        if (!folder && (::unlinkat(dir, entry->d_name, 0) == 0 || errno != EISDIR)) continue;
        removeEntry(dir, entry->d_name);
    }
}

void removeTree(const std::string& path) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    const auto slash = trimmed.rfind('/');
    if (trimmed.empty() || trimmed == "/") return;
    const std::string parent = slash == std::string_view::npos ? "."
                               : slash == 0                    ? "/"
                                                               : std::string(trimmed.substr(0, slash));
    const std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
    const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) removeEntry(dir.get(), name.c_str());
}

}  // namespace tervix::testing
