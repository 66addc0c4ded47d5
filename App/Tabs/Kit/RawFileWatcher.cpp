/*
 * Builds the raw watcher's display text and runs its polling: a tick reads the file when its time
 * changed, or when forced, and posts the text to the main loop.
 */
#include "App/Tabs/Kit/FileWatcher.h"
#include "Platform/Text/Utf8.h"

namespace tervix::app {

// Only an object or array is pretty-printed. Any other valid UTF-8 passes through as it is, and
// invalid bytes become empty text.
std::string displayText(const std::string& bytes) {
    if (auto json = platform::json::parse(bytes); json && (json->is_object() || json->is_array()))
        return platform::json::dumpPretty(*json);
    return platform::text::isValidUtf8(bytes) ? bytes : std::string();
}

void RawFileWatcher::start() {
    tick(false);
    replaceTimer(timer, kPollInterval, [this] { tick(false); });
}

void RawFileWatcher::tick(bool force) {
    const auto mtime = url.modificationTime();
    if (!mtime) return;
    if (!force && mtime == lastMTime) return;
    const auto read = url.read(fileWatcherLog());
    // A missing or unreadable file posts nothing, so the last text stays shown.
    if (read.status != WatchedFile::Read::Status::ok) return;
    platform::RunLoop::main().post([alive = std::weak_ptr<char>(alive_), this, text = displayText(read.text), mtime] {
        if (alive.expired()) return;
        prettyJSON_ = text;
        lastMTime = mtime;
        changed.notify();
    });
}

}  // namespace tervix::app
