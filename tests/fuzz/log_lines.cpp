// One output line of the log tool from outside bytes, as the uploader reads it: the NDJSON entry,
// the "ai-flow" message inside it (or the bytes themselves as a message) and the cursor made from
// its time stamp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FlowUploader/LogParser.h"

namespace {

namespace LogParser = tervix::flowuploader::LogParser;

void readMessage(std::string_view message) {
    const auto flow = LogParser::parseAIFlow(message);
    if (!flow) return;
    // Every value is taken from the message, never made up.
    for (const std::string* value : {&flow->process, &flow->sni, &flow->proto, &flow->service}) {
        if (message.find(*value) == std::string_view::npos) __builtin_trap();
    }
}

// "yyyy-MM-dd HH:mm:ss+0000" by its shape, whatever the numbers.
bool cursorShaped(std::string_view s) {
    constexpr std::string_view kShape = "0000-00-00 00:00:00+0000";
    if (s.size() != kShape.size() || !s.ends_with("+0000")) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
    }
    return true;
}

void readTimestamp(std::string_view timestamp) {
    const std::string cursor = LogParser::normalizeCursorTimestamp(timestamp);
    // A cursor that names a second reads again and moves on by one (until the year 9999 ends).
    if (cursorShaped(cursor) && !cursor.starts_with("9999")) {
        const std::string next = LogParser::normalizeCursorTimestamp(cursor);
        if (next != cursor && (!cursorShaped(next) || next <= cursor)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (const auto entry = LogParser::parseNDJSONLine(line)) {
        readMessage(entry->eventMessage);
        readTimestamp(entry->timestamp);
    }
    readMessage(line);
    readTimestamp(line);
    return 0;
}
