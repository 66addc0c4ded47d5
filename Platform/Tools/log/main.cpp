// Stand-in for the system log tool, as far as the flow uploader uses it:
//   log show --style ndjson [--info] [--predicate 'subsystem == "<name>"'] [--start "<yyyy-MM-dd HH:mm:ss±hhmm>"]
// prints the store's entries, oldest first and merged across writers, one JSON object per line,
// their time stamps in the reader's local time zone.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Log/Log.h"
#include "Platform/Log/ShowStart.h"
#include "Platform/Process/CommandLine.h"
#include "Platform/Text/Utf8.h"

namespace {

using tervix::platform::LogEntry;
using tervix::platform::LogLevel;
using tervix::platform::TimePoint;

struct Options {
    bool info = false;
    std::optional<std::string> subsystem;
    std::optional<TimePoint> start;
};

[[noreturn]] void fail(const std::string& problem) {
    tervix::platform::commandline::refuse(
        "log", problem,
        "usage: log show --style ndjson [--info] [--predicate 'subsystem == \"NAME\"'] "
        "[--start 'yyyy-MM-dd HH:mm:ss+hhmm']");
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// `subsystem == "<name>"`, the only predicate callers send.
std::optional<std::string> parsePredicate(std::string_view text) {
    text = trimmed(text);
    constexpr std::string_view kKey = "subsystem";
    if (!text.starts_with(kKey)) return std::nullopt;
    text = trimmed(text.substr(kKey.size()));
    if (!text.starts_with("==")) return std::nullopt;
    text = trimmed(text.substr(2));
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
    const std::string_view name = text.substr(1, text.size() - 2);
    if (name.find('"') != std::string_view::npos || name.find('\\') != std::string_view::npos) return std::nullopt;
    return std::string(name);
}

// "yyyy-MM-dd HH:mm:ss.ffffff±hhmm" in the local time zone. Entries come in time order, so
// the date, hour, minute and offset are worked out once a minute (offsets change only on whole
// minutes), the seconds and fraction per entry.
class LocalTimestamps {
public:
    void append(TimePoint when, std::string& out) {
        const auto micros = std::chrono::floor<std::chrono::microseconds>(when.time_since_epoch()).count();
        const auto seconds = static_cast<std::time_t>(micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0));
        const auto fraction = static_cast<int>(micros - static_cast<std::int64_t>(seconds) * 1000000);
        const std::time_t minute = seconds / 60 - (seconds % 60 < 0 ? 1 : 0);
        if (minute != minute_ || head_.empty()) remember(minute);
        out += head_;
        const auto second = static_cast<int>(seconds - minute * 60);
        char digits[9] = {static_cast<char>('0' + second / 10), static_cast<char>('0' + second % 10), '.'};
        for (int i = 8, f = fraction; i >= 3; --i, f /= 10)
            digits[i] = static_cast<char>('0' + f % 10);
        out.append(digits, sizeof digits);
        out += zone_;
    }

private:
    void remember(std::time_t minute) {
        const std::time_t seconds = minute * 60;
        std::tm tm{};
        ::localtime_r(&seconds, &tm);
        const long offset = tm.tm_gmtoff;
        const long magnitude = offset < 0 ? -offset : offset;
        char buffer[64];
        int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min);
        head_.assign(buffer, static_cast<size_t>(n));
        n = std::snprintf(buffer, sizeof buffer, "%c%02ld%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                          magnitude % 3600 / 60);
        zone_.assign(buffer, static_cast<size_t>(n));
        minute_ = minute;
    }

    std::time_t minute_ = 0;
    std::string head_;
    std::string zone_;
};

// Whether any byte is outside ASCII, eight at a time.
bool hasHighByte(std::string_view text) {
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) return true;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
    }
    return false;
}

// The bytes JSON writes as a backslash and a letter; other control characters take \u00XX.
constexpr std::pair<char, std::string_view> kShortEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};

// A JSON string as nlohmann-json writes one (UTF-8 kept, control characters escaped); any byte
// sequence that is not UTF-8 becomes U+FFFD, so one odd process name cannot spoil the whole
// output for a reader that insists on UTF-8.
void appendJsonString(std::string_view text, std::string& out) {
    namespace utf8 = tervix::platform::text;
    std::string repaired;
    if (hasHighByte(text) && !utf8::isValidUtf8(text)) {
        repaired = utf8::repairedUtf8(text);
        text = repaired;
    }
    out += '"';
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        const auto* escape = std::find_if(std::begin(kShortEscapes), std::end(kShortEscapes),
                                          [c](const auto& e) { return static_cast<unsigned char>(e.first) == c; });
        if (escape != std::end(kShortEscapes)) {
            out += escape->second;
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        }
    }
    out.append(text.substr(plain));
    out += '"';
}

// The store's read keeps to the predicate's subsystem; the levels are chosen here.
bool shown(const LogEntry& entry, const Options& options) {
    return entry.level != LogLevel::Debug && (entry.level != LogLevel::Info || options.info);
}

// One entry as a JSON line, in the key order the platform's tool prints.
void appendJsonLine(const LogEntry& entry, LocalTimestamps& timestamps, std::string& out) {
    out += "{\"timestamp\":\"";
    timestamps.append(entry.time, out);
    out += "\",\"eventMessage\":";
    appendJsonString(entry.message, out);
    out += ",\"subsystem\":";
    appendJsonString(entry.subsystem, out);
    out += ",\"category\":";
    appendJsonString(entry.category, out);
    out += ",\"processID\":";
    out += std::to_string(entry.pid);
    out += "}\n";
}

bool writeAll(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "show") {
        constexpr std::array<std::string_view, 1> kCommands{"show"};
        fail(tervix::platform::commandline::commandProblem(tervix::platform::commandline::arguments(argc, argv),
                                                           kCommands));
    }
    Options options;
    for (int i = 2; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--info") {
            options.info = true;
        } else if (argument == "--style" && hasValue) {
            if (std::string_view(argv[++i]) != "ndjson") fail("unsupported style: " + std::string(argv[i]));
        } else if (argument == "--predicate" && hasValue) {
            options.subsystem = parsePredicate(argv[++i]);
            if (!options.subsystem) fail("cannot read predicate: " + std::string(argv[i]));
        } else if (argument == "--start" && hasValue) {
            options.start = tervix::platform::showstart::parse(argv[++i]);
            if (!options.start) fail(std::string(tervix::platform::showstart::kRefused) + ": " + argv[i]);
        } else {
            const bool takesValue = argument == "--style" || argument == "--predicate" || argument == "--start";
            fail(takesValue ? std::string(argument) + " needs a value"
                            : tervix::platform::commandline::problemWith(argument));
        }
    }

    // Streamed: the output of a long window is never held whole.
    std::string out;
    bool written = true;
    LocalTimestamps timestamps;
    tervix::platform::readLogStore({options.start, options.subsystem}, [&](const LogEntry& entry) {
        if (!written || !shown(entry, options)) return;
        appendJsonLine(entry, timestamps, out);
        if (out.size() >= (1u << 16)) {
            written = writeAll(out);
            out.clear();
        }
    });
    return written && writeAll(out) ? 0 : 1;
}
