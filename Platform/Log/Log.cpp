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

constexpr std::string_view kLevelNames[] = {"Debug", "Info", "Default", "Error", "Fault"};

// This user's file in the store, to append to. Every user can write into the store's folder, so
// a name there that is not this user's own regular file with one link (a FIFO, a device, a
// symlink, another user's file, or a hard link to a file elsewhere) is never written to.
UniqueFd openOwnStoreFile(const std::string& path) {
    UniqueFd fd = fs::openRegularFileToAppend(path, 0644);
    struct stat st {};
    if (!fd) return fd;
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        errno = EPERM;
        return {};
    }
    return fd;
}

class StoreSink final : public LogSink {
public:
    void write(const LogEntry& entry) override {
        const std::string line = formatStoreLine(entry);
        const std::string dir = logStoreDirectory();
        const std::string path = paths::join(dir, std::to_string(::geteuid()) + ".log");
        UniqueFd fd = openOwnStoreFile(path);
        if (!fd && errno == ENOENT) {
            // Every user appends to this folder, so it is sticky and open to all, like /tmp.
            if (fs::makeDirectories(dir, 0777)) ::chmod(dir.c_str(), 01777);
            fd = openOwnStoreFile(path);
        }
        if (fd) [[maybe_unused]]
            auto n = ::write(fd.get(), line.data(), line.size());
        if (mirror_) {
            const std::string shown = entry.subsystem + "[" + entry.category + "] " +
                                      std::string(logLevelName(entry.level)) + ": " + escapeLogMessage(entry.message) +
                                      "\n";
            [[maybe_unused]] auto n = ::write(STDERR_FILENO, shown.data(), shown.size());
        }
    }

private:
    bool mirror_ = environment().get("TERVIX_LOG_STDERR").value_or("") == "1";
};

std::mutex sinkMutex;
std::shared_ptr<LogSink> installedSink;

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
                if (spec.isBool || stringLike) return v ? "true" : "false";
                return v ? "1" : "0";
            } else if constexpr (std::is_same_v<T, double>) {
                char buffer[64];
                std::snprintf(buffer, sizeof buffer, "%f", v);
                return buffer;
            } else {
                if (spec.isBool) return v != 0 ? "true" : "false";
                char buffer[32];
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

std::string renderLogFormat(std::string_view format, std::span<const LogArg> args) {
    std::string out;
    out.reserve(format.size() + 32);
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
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
                out += format.substr(i);
                break;
            }
            std::string_view mods = format.substr(j + 1, close - j - 1);
            while (!mods.empty()) {
                const size_t comma = mods.find(',');
                std::string_view mod = mods.substr(0, comma);
                while (!mod.empty() && mod.front() == ' ')
                    mod.remove_prefix(1);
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
        while (j < format.size() && std::string_view("lhzjtq.0123456789").find(format[j]) != std::string_view::npos)
            ++j;
        if (j >= format.size()) {
            out += format.substr(i);
            break;
        }
        spec.conversion = format[j];
        if (spec.conversion == 'i' || spec.conversion == 'u') spec.conversion = 'd';
        out += next < args.size() ? renderValue(spec, args[next]) : std::string("<missing>");
        ++next;
        i = j;
    }
    return out;
}

void Logger::emit(LogLevel level, std::string message) const {
    LogEntry entry{std::chrono::system_clock::now(),
                   static_cast<int>(::getpid()),
                   level,
                   subsystem_,
                   category_,
                   std::move(message)};
    currentSink()->write(entry);
}

std::string logStoreDirectory() {
    return paths::hostPath("/private/var/tmp/tervix-unified-log");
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

std::string formatStoreTime(TimePoint when) {
    const auto micros = std::chrono::floor<std::chrono::microseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0));
    const auto fraction = static_cast<int>(micros - static_cast<std::int64_t>(seconds) * 1000000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char buffer[48];
    const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    return std::string(buffer, static_cast<size_t>(n));
}

std::string formatStoreLine(const LogEntry& entry) {
    std::string line = formatStoreTime(entry.time);
    line += '\t';
    line += std::to_string(entry.pid);
    line += '\t';
    line += logLevelName(entry.level);
    line += '\t';
    line += escapeLogMessage(entry.subsystem);
    line += '\t';
    line += escapeLogMessage(entry.category);
    line += '\t';
    line += escapeLogMessage(entry.message);
    line += '\n';
    return line;
}

std::optional<TimePoint> parseStoreTime(std::string_view text) {
    // Microseconds now; lines written before that carry milliseconds and still read.
    const bool micros = text.size() == 27;
    if (!micros && text.size() != 24) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != '.' ||
        text.back() != 'Z') {
        return std::nullopt;
    }
    const auto number = [&](size_t at, size_t count) -> std::optional<int> {
        int value = 0;
        const char* first = text.data() + at;
        const auto [end, error] = std::from_chars(first, first + count, value);
        if (error != std::errc() || end != first + count || *first == '-' || *first == '+') return std::nullopt;
        return value;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
               minute = number(14, 2), second = number(17, 2), fraction = number(20, micros ? 6 : 3);
    if (!year || !month || !day || !hour || !minute || !second || !fraction) return std::nullopt;
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    const auto sub = micros ? std::chrono::microseconds(*fraction) : std::chrono::milliseconds(*fraction);
    return std::chrono::system_clock::from_time_t(timegm(&tm)) + sub;
}

namespace {

// Writers stamp an entry just before appending it, so lines of one file can be out of time
// order by a scheduling delay; a read that starts near a time starts this much earlier.
constexpr std::chrono::seconds kStoreOrderSlack{10};
constexpr std::int64_t kScanBlock = 64 * 1024;
constexpr std::size_t kProbeLength = 4096;

std::string unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            unsigned value = 0;
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            out += static_cast<char>(value);
            i += 2;
        } else
            out += c;
    }
    return out;
}

std::optional<LogEntry> parseStoreLine(std::string_view line) {
    std::string_view fields[6];
    size_t n = 0;
    for (; n < 5; ++n) {
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) break;
        fields[n] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    if (n != 5) return std::nullopt;
    fields[5] = line;
    auto time = parseStoreTime(fields[0]);
    if (!time) return std::nullopt;
    LogEntry entry;
    entry.time = *time;
    std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), entry.pid);
    for (int l = 0; l < 5; ++l) {
        if (kLevelNames[l] == fields[2]) entry.level = static_cast<LogLevel>(l);
    }
    entry.subsystem = unescape(fields[3]);
    entry.category = unescape(fields[4]);
    entry.message = unescape(fields[5]);
    return entry;
}

struct Probe {
    std::int64_t lineStart;
    TimePoint time;
};

// The first line that starts after `offset` and whose time reads, within one short read.
std::optional<Probe> probeAfter(int fd, std::int64_t offset) {
    const auto chunk = fs::readAt(fd, offset, kProbeLength);
    if (!chunk) return std::nullopt;
    std::string_view rest = *chunk;
    size_t at = rest.find('\n');
    while (at != std::string_view::npos) {
        const size_t start = at + 1;
        const size_t tab = rest.find('\t', start);
        at = rest.find('\n', start);
        if (tab == std::string_view::npos || tab > at) continue;
        if (auto time = parseStoreTime(rest.substr(start, tab - start)))
            return Probe{offset + static_cast<std::int64_t>(start), *time};
    }
    return std::nullopt;
}

// Where to start reading for entries at or after `target`: a line start before which every
// line is older, found by bisection so that a read near the present does not grow with the file.
std::int64_t startOffset(int fd, std::int64_t size, TimePoint target) {
    std::int64_t lo = 0;
    std::int64_t hi = size;
    while (hi - lo > kScanBlock) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        const auto probe = probeAfter(fd, mid);
        if (probe && probe->lineStart < hi && probe->time < target)
            lo = probe->lineStart;
        else
            hi = mid;
    }
    return lo;
}

void readStoreFile(const std::string& path, std::optional<TimePoint> since, std::vector<LogEntry>& entries) {
    const UniqueFd fd = fs::openRegularFile(path, fs::Links::refuse);
    if (!fd) return;
    const auto size = fs::fileSize(fd.get());
    if (!size) return;
    const std::int64_t start = since ? startOffset(fd.get(), *size, *since - kStoreOrderSlack) : 0;
    const auto text = fs::readAt(fd.get(), start, static_cast<std::size_t>(*size - start));
    if (!text) return;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) break;  // a line still being written
        auto entry = parseStoreLine(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        if (entry && (!since || entry->time >= *since)) entries.push_back(std::move(*entry));
    }
}

std::vector<LogEntry> readStore(std::optional<TimePoint> since) {
    std::vector<LogEntry> entries;
    const std::string dir = logStoreDirectory();
    auto listing = fs::listDirectory(dir);
    if (!listing) return entries;
    for (const auto& file : *listing) {
        if (!file.isRegular || !file.name.ends_with(".log")) continue;
        readStoreFile(paths::join(dir, file.name), since, entries);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const LogEntry& a, const LogEntry& b) { return a.time < b.time; });
    return entries;
}

}  // namespace

std::vector<LogEntry> readLogStore() {
    return readStore(std::nullopt);
}

std::vector<LogEntry> readLogStore(TimePoint since) {
    return readStore(since);
}

}  // namespace tervix::platform
