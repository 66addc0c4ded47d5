/*
 * Log entries are built by Logger::emit and handed to one process-wide sink, which by default
 * appends each entry as a formatted line to the log store and can also echo it to standard error.
 * renderLogFormat expands printf-like formats with {public}, {private} and {bool} modifiers, and
 * hides string arguments unless they are marked public. escapeLogMessage makes control characters
 * visible for the stderr echo. CapturingLogSink keeps entries in memory under its own mutex so
 * they can be inspected. setLogSink replaces the sink under sinkMutex, and a writer that already
 * holds the old sink finishes with it.
 */
#include "Platform/Log/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>

#include "Platform/Env/Environment.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Paths/Paths.h"

namespace tervix::platform {
namespace {

// logLevelName indexes this array by the level's integer value, so the order must match the
// LogLevel enumerators.
constexpr std::string_view kLevelNames[] = {"Debug", "Info", "Default", "Error", "Fault"};

class StoreSink final : public LogSink {
public:
    void write(const LogEntry& entry) override {
        const std::string line = formatStoreLine(entry);
        {
            // The file stays open while it passes the checks it was opened with; opening it
            // again for every line cost a writer several times the line.
            std::lock_guard lock(storeMutex_);
            // When the check fails the store is reopened; if reopening fails, store_.file is empty
            // and the line is dropped without an error.
            if (!logStoreStillOpen(store_)) store_ = openLogStoreForAppend();
            // Short or failed writes are ignored, so a line may be lost or cut off.
            if (store_.file) [[maybe_unused]]
                auto n = ::write(store_.file.get(), line.data(), line.size());
        }
        // The echo is written outside storeMutex_, so echoed lines from different threads are not
        // ordered with the store lines.
        if (mirror_) {
            const std::string shown = entry.subsystem + "[" + entry.category + "] " +
                                      std::string(logLevelName(entry.level)) + ": " + escapeLogMessage(entry.message) +
                                      "\n";
            [[maybe_unused]] auto n = ::write(STDERR_FILENO, shown.data(), shown.size());
        }
    }

private:
    // Read once, when the sink is constructed; only the exact value "1" turns the echo on.
    bool mirror_ = environment().get("TERVIX_LOG_STDERR").value_or("") == "1";
    std::mutex storeMutex_;
    LogStoreAppend store_;
};

std::mutex sinkMutex;
std::shared_ptr<LogSink> installedSink;

// Creates the default StoreSink on first use, and again after setLogSink(nullptr). It returns a
// copy of the pointer, so a concurrent setLogSink cannot destroy the sink while a write is
// running.
std::shared_ptr<LogSink> currentSink() {
    std::lock_guard lock(sinkMutex);
    if (!installedSink) installedSink = std::make_shared<StoreSink>();
    return installedSink;
}

struct Spec {
    bool isPublic = false;
    bool isPrivate = false;
    bool isBool = false;
    char conversion = 0;
};

// A private argument is always hidden, and %s or %@ arguments are hidden unless marked public. For
// example, "%s" gives <private>, "%{public}s" shows the text, and "%d" shows the number unless it
// is marked private.
std::string renderValue(const Spec& spec, const LogArg& arg) {
    const bool stringLike = spec.conversion == 's' || spec.conversion == '@';
    const bool hidden = spec.isPrivate || (stringLike && !spec.isPublic);
    if (hidden) return "<private>";
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
                return std::string(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                // Under %s a bool prints as true or false even without the bool modifier.
                if (spec.isBool || stringLike) return v ? "true" : "false";
                return v ? "1" : "0";
            } else if constexpr (std::is_same_v<T, double>) {
                char buffer[64];
                std::snprintf(buffer, sizeof buffer, "%f", v);
                return buffer;
            } else {
                if (spec.isBool) return v != 0 ? "true" : "false";
                char buffer[32];
                // The value is cast to long long first, so with %x a negative number prints as
                // 64-bit two's-complement hex.
                if (spec.conversion == 'x')
                    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<long long>(v));
                else
                    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(v));
                return buffer;
            }
        },
        arg.value());
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
    return kLevelNames[static_cast<int>(level)];
}

void setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex);
    installedSink = std::move(sink);
}

void CapturingLogSink::write(const LogEntry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

std::vector<LogEntry> CapturingLogSink::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> CapturingLogSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_)
        out.push_back(e.message);
    return out;
}

bool CapturingLogSink::contains(std::string_view text) const {
    return count(text) > 0;
}

size_t CapturingLogSink::count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const LogEntry& e) {
        return e.message.find(text) != std::string::npos;
    }));
}

void CapturingLogSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

// next counts the conversions used so far. A missing argument prints <missing>, and extra
// arguments are ignored.
std::string renderLogFormat(std::string_view format, std::span<const LogArg> args) {
    std::string out;
    out.reserve(format.size() + 32);
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        // "%%" produces one literal percent sign and uses no argument.
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        Spec spec;
        if (j < format.size() && format[j] == '{') {
            const size_t close = format.find('}', j);
            if (close == std::string_view::npos) {
                // If a brace is never closed, the rest of the format is copied unchanged and
                // rendering stops.
                out += format.substr(i);
                break;
            }
            std::string_view mods = format.substr(j + 1, close - j - 1);
            while (!mods.empty()) {
                const size_t comma = mods.find(',');
                std::string_view mod = mods.substr(0, comma);
                while (!mod.empty() && mod.front() == ' ')
                    mod.remove_prefix(1);
                // Only leading spaces are trimmed, so "public " with a trailing space matches
                // nothing. Unknown modifiers are ignored.
                if (mod == "public")
                    spec.isPublic = true;
                else if (mod == "private")
                    spec.isPrivate = true;
                else if (mod == "bool" || mod == "BOOL")
                    spec.isBool = true;
                if (comma == std::string_view::npos) break;
                mods.remove_prefix(comma + 1);
            }
            j = close + 1;
        }
        // Length, width and precision characters are skipped and have no effect. For example,
        // "%{public}08lld" ends up with the conversion 'd'.
        while (j < format.size() && std::string_view("lhzjtq.0123456789").find(format[j]) != std::string_view::npos)
            ++j;
        if (j >= format.size()) {
            out += format.substr(i);
            break;
        }
        spec.conversion = format[j];
        // %i and %u render the same as %d.
        if (spec.conversion == 'i' || spec.conversion == 'u') spec.conversion = 'd';
        out += next < args.size() ? renderValue(spec, args[next]) : std::string("<missing>");
        ++next;
        // The loop's ++i then moves past the conversion character.
        i = j;
    }
    return out;
}

void Logger::emit(LogLevel level, std::string message) const {
    // The entry records the time and the pid when emit is called, not when the sink writes it.
    LogEntry entry{std::chrono::system_clock::now(),
                   static_cast<int>(::getpid()),
                   level,
                   subsystem_,
                   category_,
                   std::move(message)};
    currentSink()->write(entry);
}

std::string escapeLogMessage(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (unsigned char c : message) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // Other control bytes and DEL become \xNN. Bytes 0x80 and above pass through
                // unchanged, so UTF-8 text stays intact.
                if (c < 0x20 || c == 0x7f) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

}  // namespace tervix::platform
