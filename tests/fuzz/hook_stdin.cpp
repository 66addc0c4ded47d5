// tvx-hook's standard input: the first line is the argument vector (split at blanks), the rest
// the event as the coding agent sends it. It goes through the entry, the tool's adapter and a
// router stand-in that does no I/O but reads the record as the handlers do.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSandbox.h"
#include "Hook/Entry/CommandLine.h"
#include "Hook/Entry/EventRouter.h"
#include "Hook/Entry/HookEntry.h"
#include "Hook/Handlers/EventHandlers.h"
#include "Platform/Json/Json.h"

namespace {
namespace json = tervix::platform::json;
using tervix::EventRouter::Outcome;

Outcome route(const json::Value& record, const std::optional<std::string>&, std::string_view) {
    (void)tervix::EventRouter::sessionIDOf(record);
    const std::string tool = json::getString(record, "tool_name").value_or("");
    if (const auto* input = json::member(record, "tool_input"))
        (void)tervix::EventRouter::summarizeToolInput(tool, *input);
    if (const auto* response = json::member(record, "tool_response"))
        (void)tervix::EventRouter::summarizeToolOutput(tool, *response);
    (void)tervix::EventRouter::truncateJSON(record, 64);
    // Every kind of outcome, so each adapter renders all of its reply shapes.
    const std::string event = json::getString(record, "hook_event_name").value_or("");
    switch (event.size() % 3) {
        case 0:
            return Outcome::proceed();
        case 1:
            return Outcome::ask(event, tool);
        default:
            return Outcome::deny(event, tool);
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)tervix::fuzz::sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t lineEnd = input.find('\n');
    if (lineEnd == std::string_view::npos) return 0;
    std::vector<std::string_view> argv{"tvx-hook"};
    for (size_t at = 0; at < lineEnd;) {
        const size_t end = std::min(input.find(' ', at), lineEnd);
        if (end > at) argv.push_back(input.substr(at, end - at));
        at = end + 1;
    }
    const auto line = tervix::CommandLine::parse(argv);
    if (line.installApp) return 0;  // install mode writes the tools' hook files
    const auto reply = tervix::HookEntry::runHookMode(line, input.substr(lineEnd + 1), route);
    // The coding agent is never stopped, and what it reads is JSON.
    if (reply.status != 0) __builtin_trap();
    if (reply.out && !json::parse(*reply.out)) __builtin_trap();
    return 0;
}
