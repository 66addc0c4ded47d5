#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tervix::platform::paths {

// This program's absolute path with every symbolic link resolved: argument zero when it
// names a path (holds "/") that resolves, else the kernel's record of the executable.
std::string ownExecutablePath(std::string_view argv0);

// `path` (relative ones from the current folder) with every symbolic link resolved; nothing
// when it names nothing that exists.
std::optional<std::string> resolvedPath(std::string_view path);

}  // namespace tervix::platform::paths
