#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Reads what the `log` tool prints back: one NDJSON line into an entry, the content filter's
// "ai-flow" message into its fields, and a log time stamp into the cursor for the next read.
// Pure functions: no state, no files, no log messages; every failure is a missing result.
namespace tervix::flowuploader::LogParser {

struct LogEntry {
    std::string timestamp;     // as the tool printed it
    std::string eventMessage;  // "" when the entry had none
    bool operator==(const LogEntry&) const = default;
};

struct FlowEvent {
    std::string process;
    std::string sni;
    std::optional<std::int64_t> port;
    std::string proto;
    std::string service;
    bool operator==(const FlowEvent&) const = default;
};

[[nodiscard]] std::optional<LogEntry> parseNDJSONLine(std::string_view line);

[[nodiscard]] std::optional<FlowEvent> parseAIFlow(std::string_view eventMessage);

// The cursor ("yyyy-MM-dd HH:mm:ss+0000") naming the second after `timestamp`; a stamp that
// cannot be read comes back without its fraction and with "Z" spelled "+0000".
[[nodiscard]] std::string normalizeCursorTimestamp(std::string_view timestamp);

// The moment a cursor text names, or nothing when `log show --start` would refuse it: the
// tool's own rule (a real date and time with its offset, within the years its store holds).
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> cursorTime(std::string_view cursor);
// The cursor, in UTC, naming the second in which `when` lies.
[[nodiscard]] std::string formatCursor(std::chrono::system_clock::time_point when);

}  // namespace tervix::flowuploader::LogParser
