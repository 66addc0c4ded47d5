#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Time/Clock.h"

namespace tervix::platform {

enum class LogLevel { Debug, Info, Default, Error, Fault };
std::string_view logLevelName(LogLevel level);

struct LogEntry {
    TimePoint time;
    int pid = 0;
    LogLevel level = LogLevel::Default;
    std::string subsystem;
    std::string category;
    std::string message;
};

// Where entries go. The default sink appends to the log store; tests install a capturing one.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogEntry& entry) = 0;
};

// Installs `sink` for the whole process; nullptr restores the log store.
void setLogSink(std::shared_ptr<LogSink> sink);

class CapturingLogSink final : public LogSink {
public:
    void write(const LogEntry& entry) override;
    [[nodiscard]] std::vector<LogEntry> entries() const;
    [[nodiscard]] std::vector<std::string> messages() const;
    [[nodiscard]] bool contains(std::string_view text) const;
    [[nodiscard]] size_t count(std::string_view text) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

// One interpolated value of a log format.
class LogArg {
public:
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) LogArg(T v)
        : value_(static_cast<std::int64_t>(v)) {}                          // NOLINT(google-explicit-constructor)
    LogArg(bool v) : value_(v) {}                                          // NOLINT(google-explicit-constructor)
    LogArg(double v) : value_(v) {}                                        // NOLINT(google-explicit-constructor)
    LogArg(std::string_view v) : value_(v) {}                              // NOLINT(google-explicit-constructor)
    LogArg(const char* v) : value_(std::string_view(v ? v : "(null)")) {}  // NOLINT
    LogArg(const std::string& v) : value_(std::string_view(v)) {}          // NOLINT

    using Value = std::variant<std::int64_t, bool, double, std::string_view>;
    [[nodiscard]] const Value& value() const { return value_; }

private:
    Value value_;
};

// Renders an os_log-style format: %{public}s, %{private}s, %s, %d, %ld, %lld, %u, %{bool}d,
// %{bool,public}d, %f, %x and %%. Strings without "public" are stored as "<private>", as the
// platform does; numbers are public unless marked private.
std::string renderLogFormat(std::string_view format, std::span<const LogArg> args);

// One logger per subsystem and category.
class Logger {
public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    template <typename... Args>
    void log(LogLevel level, std::string_view format, const Args&... args) const {
        const LogArg list[] = {LogArg(args)..., LogArg(std::string_view())};
        emit(level, renderLogFormat(format, std::span<const LogArg>(list, sizeof...(Args))));
    }
    template <typename... Args>
    void debug(std::string_view format, const Args&... args) const {
        log(LogLevel::Debug, format, args...);
    }
    template <typename... Args>
    void info(std::string_view format, const Args&... args) const {
        log(LogLevel::Info, format, args...);
    }
    template <typename... Args>
    void notice(std::string_view format, const Args&... args) const {
        log(LogLevel::Default, format, args...);
    }
    template <typename... Args>
    void error(std::string_view format, const Args&... args) const {
        log(LogLevel::Error, format, args...);
    }
    template <typename... Args>
    void fault(std::string_view format, const Args&... args) const {
        log(LogLevel::Fault, format, args...);
    }

    [[nodiscard]] const std::string& subsystem() const { return subsystem_; }
    [[nodiscard]] const std::string& category() const { return category_; }

private:
    void emit(LogLevel level, std::string message) const;

    std::string subsystem_;
    std::string category_;
};

// The log store: a folder only root can make (mode 0755) holding one folder per uid, owned by
// that uid and writable by nobody else, with that user's file in it; one line per entry
// written with one write(). A user cannot make its own folder: root's writers make root's and
// the agent user's, and prepareLogStoreFolder makes any other. A writer refuses a folder or
// file that is not its own; a reader takes each uid's lines only from that uid's folder. A file
// that reaches kLogStoreFileLimit is moved aside by the next line's writer, over the older one,
// so whatever others make root's programs log takes at most two files of root's; readers read
// the older file too.
inline constexpr off_t kLogStoreFileLimit = off_t{64} << 20;
std::string logStoreDirectory();
std::string logStoreFile(uid_t uid);
// The subsystems of root's services (the content filter, the proxy extension, the activation
// service): written only by root, so their lines count only from root's folder, and no user can
// forge the flow lines the uploader sends or a line of root's services that root reads.
[[nodiscard]] bool isRootServiceSubsystem(std::string_view subsystem);
// Makes the store and `uid`'s folder in it when missing (root only); true when the folder is
// there and trusted.
[[nodiscard]] bool prepareLogStoreFolder(uid_t uid);
// This user's file in the store, opened to append to, with the folders it was found through;
// no file when the store, the folder or the file is missing and cannot be made, or is not this
// user's own.
struct LogStoreAppend {
    std::string directory;  // the store it was opened in
    uid_t uid = 0;
    UniqueFd top;
    UniqueFd folder;
    UniqueFd file;
    dev_t device = 0;
    ino_t topInode = 0;
    ino_t folderInode = 0;
    ino_t fileInode = 0;
};
[[nodiscard]] LogStoreAppend openLogStoreForAppend();
// Whether `opened` may take the next line: this user's store is still the one it was opened
// in, the store's names still lead to the same folders and file, and each still passes the
// checks it was opened with. Root's writers make the agent user's folder here too.
[[nodiscard]] bool logStoreStillOpen(const LogStoreAppend& opened);
// Control characters escaped so an entry is always one line.
std::string escapeLogMessage(std::string_view message);
// Store time stamps: "2026-12-14T09:05:03.042123Z", UTC to the microsecond. Lines of older
// writers with milliseconds ("…03.042Z") still read.
std::string formatStoreTime(TimePoint when);
[[nodiscard]] std::optional<TimePoint> parseStoreTime(std::string_view text);
std::string formatStoreLine(const LogEntry& entry);
// What a read takes: the entries at or after `since` (all without it), of `subsystem` alone
// when one is named.
struct LogStoreQuery {
    std::optional<TimePoint> since;
    std::optional<std::string> subsystem;
};
// The entries `query` asks for, merged across the users' files in time order and handed to
// `visit` one at a time (the entry is reused between calls). Each file is read only from near
// `since` on, so the cost follows the window, not the size of the store, and the memory held
// stays bounded however long the window. A file is read no further than it reached when the
// read began, than its first hole, or than a full file and one line; a read of a root service's
// subsystem reads root's files alone.
void readLogStore(const LogStoreQuery& query, const std::function<void(const LogEntry&)>& visit);
void readLogStore(std::optional<TimePoint> since, const std::function<void(const LogEntry&)>& visit);
// Every entry of every user's file, sorted by time.
[[nodiscard]] std::vector<LogEntry> readLogStore();
// The entries at or after `since`, sorted by time.
[[nodiscard]] std::vector<LogEntry> readLogStore(TimePoint since);

}  // namespace tervix::platform
