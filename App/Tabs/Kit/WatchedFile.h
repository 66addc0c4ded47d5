#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Log/Log.h"

namespace tervix::app {

// Where a watched file lives decides how it is opened: files in the shared state folder only
// when trusted, others as regular files; neither open can block on a FIFO or device.
enum class FilePlace { sharedState, userFolder };

// One watched file, read on the interface thread.
class WatchedFile {
public:
    WatchedFile(std::string path, FilePlace place) : path_(std::move(path)), place_(place) {}

    struct Read {
        enum class Status { ok, missing, unreadable };
        Status status = Status::missing;
        std::string text;
    };

    [[nodiscard]] const std::string& path() const { return path_; }
    // The modification time in nanoseconds, or nothing when there is no file.
    [[nodiscard]] std::optional<std::int64_t> modificationTime() const;
    // A shared file that is not trusted counts as missing (its reason goes to `log`).
    [[nodiscard]] Read read(const platform::Logger& log) const;

private:
    std::string path_;
    FilePlace place_;
};

// The watchers' log: subsystem dev.tervix.setup, category "file-watcher".
[[nodiscard]] const platform::Logger& fileWatcherLog();

}  // namespace tervix::app
