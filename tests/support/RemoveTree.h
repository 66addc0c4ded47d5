#pragma once

#include <string>

namespace tervix::testing {

// Removes `path` with everything below it, following no link. The walk goes from each folder to
// the next through descriptors (openat with O_NOFOLLOW), never through a path again: a folder
// below it that another user swaps for a link while it runs (a sandbox holds folders open to
// all) goes as the link, and nothing outside is reached. Only the C library, like the watcher.
void removeTree(const std::string& path);

// Removes everything in the open folder `dir` the same way, leaving the folder itself.
void emptyFolder(int dir);

}  // namespace tervix::testing
