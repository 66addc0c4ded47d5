#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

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

// The log store: one file per user in a folder every user can append to, one line per
// entry written with one write(). Readers (the `log show` stand-in) read every user's file.
std::string logStoreDirectory();
// Control characters escaped so an entry is always one line.
std::string escapeLogMessage(std::string_view message);
// Store time stamps: "2026-12-14T09:05:03.042123Z", UTC to the microsecond. Lines of older
// writers with milliseconds ("…03.042Z") still read.
std::string formatStoreTime(TimePoint when);
[[nodiscard]] std::optional<TimePoint> parseStoreTime(std::string_view text);
std::string formatStoreLine(const LogEntry& entry);
// Every entry of every user's file, sorted by time.
[[nodiscard]] std::vector<LogEntry> readLogStore();
// The entries at or after `since`, sorted by time; each file is read only from near `since`
// on, so the cost follows the window, not the size of the store.
[[nodiscard]] std::vector<LogEntry> readLogStore(TimePoint since);

}  // namespace tervix::platform
