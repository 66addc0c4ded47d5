#pragma once

#include <string>
#include <string_view>

namespace tervix::platform::paths {

// This program's absolute path with every symbolic link resolved: argument zero when it
// names a path (holds "/") that resolves, else the kernel's record of the executable.
std::string ownExecutablePath(std::string_view argv0);

}  // namespace tervix::platform::paths
