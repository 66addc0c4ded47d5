#pragma once

#include <string>
#include <string_view>

namespace tervix::platform::paths {

// A leading "~" becomes the home folder and "~user" that user's home folder from the password
// database; an unknown user leaves the path unchanged.
[[nodiscard]] std::string expandingTilde(std::string_view path);

// The lexical standard form of a path: tilde expanded, repeated "/" and "." components removed,
// ".." of an absolute path resolved to the parent (a relative path keeps them), no trailing "/"
// (except "/" itself), and a leading "/private" dropped when the rest names something that exists.
// Symbolic links are not followed.
[[nodiscard]] std::string standardized(std::string_view path);

}  // namespace tervix::platform::paths
