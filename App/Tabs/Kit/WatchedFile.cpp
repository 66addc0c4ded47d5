/*
 * Reads a watched file's text and modification time. A failed read counts as missing or unreadable
 * depending on whether the path still exists, and files in the shared state folder go through the
 * shared-file reader.
 */
#include "App/Tabs/Kit/WatchedFile.h"

#include "Platform/FileSystem/FileStamp.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"

namespace tervix::app {

std::optional<std::int64_t> WatchedFile::modificationTime() const {
    const auto stamp = platform::fs::fileStamp(path_);
    if (!stamp) return std::nullopt;
    return stamp->mtimeNanoseconds;
}

WatchedFile::Read WatchedFile::read(const platform::Logger& log) const {
    if (place_ == FilePlace::sharedState) {
        auto shared = platform::fs::readSharedFile(path_, log);
        if (shared.text) return {Read::Status::ok, std::move(*shared.text)};
        // An ignored shared file reads as missing even when it exists, so callers treat it like an
        // absent file rather than an error.
        if (shared.ignored || !platform::fs::exists(path_)) return {Read::Status::missing, {}};
        return {Read::Status::unreadable, {}};
    }
    auto text = platform::fs::readFile(path_);
    if (text) return {Read::Status::ok, std::move(*text)};
    return {platform::fs::exists(path_) ? Read::Status::unreadable : Read::Status::missing, {}};
}

const platform::Logger& fileWatcherLog() {
    // Built once, on the first call, and then returned by reference on every later call.
    static const platform::Logger log("dev.tervix.setup", "file-watcher");
    return log;
}

}  // namespace tervix::app
