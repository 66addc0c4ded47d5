// One Cowork transcript line from outside bytes, parsed as JSON and turned into the watcher's
// events, as the watcher does for every line it reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "CoworkWatcher/AuditParser.h"
#include "Platform/Json/Json.h"
#include "Platform/Text/Characters.h"

namespace {
namespace AuditParser = tervix::coworkwatcher::AuditParser;
using tervix::platform::json::Value;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const auto record = tervix::platform::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!record) return 0;
    static tervix::platform::ManualClock clock;
    const auto events = AuditParser::parse(*record, &clock);
    for (const auto& event : events) {
        // Every event of a record shares its common fields and its copy.
        if (event.sessionID != events.front().sessionID || event.timestamp != events.front().timestamp)
            __builtin_trap();
        if (record->is_object() && event.raw != *record) __builtin_trap();
        if (!event.payload.is_object()) __builtin_trap();
        if (event.kind == "tool_result") {
            const Value& content = event.payload["content"];
            if (!content.is_string() || tervix::platform::text::characterCount(content.get<std::string>()) > 500)
                __builtin_trap();
        }
        (void)tervix::platform::json::dumpCompact(event.payload);
    }
    (void)AuditParser::intFrom(&*record);
    (void)AuditParser::summarizeContent(&*record, 7);
    return 0;
}
