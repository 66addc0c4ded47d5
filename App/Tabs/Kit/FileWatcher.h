#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "App/Common/MainLoopTimer.h"
#include "App/Tabs/Kit/ChangeSignal.h"
#include "App/Tabs/Kit/WatchedFile.h"
#include "Platform/Json/Json.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/Time/Clock.h"

namespace tervix::app {

// What the watchers say when a file exists but cannot be read or decoded.
inline constexpr const char* kUnreadableDescription = "The file couldn't be opened.";
inline constexpr const char* kUndecodableDescription =
    "The data couldn't be read because it isn't in the correct format.";

// Polls one JSON file's modification time on a repeating main-loop timer and decodes it as T
// (`static std::optional<T> T::decode(const json::Value&)`) when that time changed or a reload
// is forced. The published fields change in blocks posted to the main loop, so observers see
// them a turn after the tick that read the file.
template <typename T>
class FileWatcher {
public:
    FileWatcher(WatchedFile file, std::chrono::milliseconds pollInterval, std::string label,
                platform::Clock& clock = platform::systemClock())
        : url(std::move(file)), pollInterval(pollInterval), label(std::move(label)), clock_(clock) {}
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    [[nodiscard]] const std::optional<T>& value() const { return value_; }
    [[nodiscard]] const std::optional<std::string>& lastError() const { return lastError_; }
    [[nodiscard]] const std::optional<platform::TimePoint>& lastLoaded() const { return lastLoaded_; }
    ChangeSignal changed;

    // One tick now, then one every poll interval for the watcher's life.
    void start() {
        tick(false);
        replaceTimer(timer, pollInterval, [this] { tick(false); });
    }

    void tick(bool force) {
        const auto mtime = url.modificationTime();
        if (!mtime) return publishMissing();
        if (!force && mtime == lastMTime) return;
        const auto read = url.read(fileWatcherLog());
        if (read.status == WatchedFile::Read::Status::missing) return publishMissing();
        std::optional<T> decoded;
        if (read.status == WatchedFile::Read::Status::ok) {
            if (auto json = platform::json::parse(read.text)) decoded = T::decode(*json);
        }
        if (!decoded) {
            const std::string text =
                label + " parse failed: " +
                (read.status == WatchedFile::Read::Status::ok ? kUndecodableDescription : kUnreadableDescription);
            fileWatcherLog().error("%{public}s", text);
            return publish([text](FileWatcher& self) {
                self.lastError_ = text;
                return true;
            });
        }
        publish([content = std::move(*decoded)](FileWatcher& self) {
            self.value_ = content;
            self.lastError_.reset();
            self.lastLoaded_ = self.clock_.now();
            return true;
        });
        lastMTime = mtime;
    }

    const WatchedFile url;
    const std::chrono::milliseconds pollInterval;
    std::unique_ptr<MainLoopTimer> timer;
    std::optional<std::int64_t> lastMTime;
    const std::string label;

private:
    void publishMissing() {
        // Nothing to tell observers when there was no error: a missing file is polled quietly.
        publish([](FileWatcher& self) { return std::exchange(self.lastError_, std::nullopt).has_value(); });
    }

    template <typename Change>
    void publish(Change change) {
        platform::RunLoop::main().post([alive = std::weak_ptr<char>(alive_), this, change = std::move(change)] {
            if (alive.expired()) return;
            if (change(*this)) changed.notify();
        });
    }

    std::optional<T> value_;
    std::optional<std::string> lastError_;
    std::optional<platform::TimePoint> lastLoaded_;
    platform::Clock& clock_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// Polls one file every two seconds and publishes its text for display: JSON pretty-printed
// with sorted keys, anything else as its own UTF-8 text.
class RawFileWatcher {
public:
    static constexpr std::chrono::milliseconds kPollInterval{2000};

    explicit RawFileWatcher(WatchedFile file) : url(std::move(file)) {}
    RawFileWatcher(const RawFileWatcher&) = delete;
    RawFileWatcher& operator=(const RawFileWatcher&) = delete;

    [[nodiscard]] const std::optional<std::string>& prettyJSON() const { return prettyJSON_; }
    ChangeSignal changed;

    void start();
    void tick(bool force);

    const WatchedFile url;
    std::unique_ptr<MainLoopTimer> timer;
    std::optional<std::int64_t> lastMTime;

private:
    std::optional<std::string> prettyJSON_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// The display text of a file's bytes, as the raw watcher publishes it.
[[nodiscard]] std::string displayText(const std::string& bytes);

}  // namespace tervix::app
