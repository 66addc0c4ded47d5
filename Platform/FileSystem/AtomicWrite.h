#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tervix::platform::fs {

// The outcome of a whole-file write; `error` describes the failure for a log line.
struct WriteResult {
    bool ok = false;
    std::string error;
    explicit operator bool() const { return ok; }
};

// Replaces a settings file that its user, or another tool, may have arranged: when `path` is
// a symbolic link, the link's final target is written so the link survives; the new content
// goes to a temporary file beside that target and is renamed over it, so readers see the old
// file or the new one; an existing file keeps its mode, a new one gets `newFileMode`.
[[nodiscard]] WriteResult writeFileKeepingMode(const std::string& path, std::string_view data,
                                               mode_t newFileMode = 0644);

// The file a path finally names once every symbolic link at its end is followed (the target
// need not exist). Loops and overlong chains give the path itself.
[[nodiscard]] std::string finalLinkTarget(const std::string& path);

}  // namespace tervix::platform::fs
