#include "Hook/HookEntry.h"

#include "Hook/CopilotAdapter.h"
#include "Hook/CursorAdapter.h"
#include "Platform/Log/Log.h"

namespace tervix::HookEntry {
namespace json = platform::json;

namespace {
const platform::Logger& logger() {
    static const platform::Logger instance("dev.tervix.setup", "hook");
    return instance;
}

// Cursor and Copilot events: the adapter translates the payload for the router and the
// router's outcome back into the tool's reply, chosen by the event name as the tool sent it.
Reply runAdapter(const json::Value& payload, const CommandLine& line, const Router& route,
                 NormalizedEvent (*normalize)(const json::Value&),
                 AdapterReply (*render)(const EventRouter::Outcome&, std::string_view)) {
    const std::string toolEvent = json::getString(payload, "hook_event_name").value_or("");
    const NormalizedEvent event = normalize(payload);
    const AdapterReply reply = render(route(event.record, line.requestedProfile, line.processName()), toolEvent);
    return {reply.bytes, reply.status};
}
}  // namespace

Reply runHookMode(const CommandLine& line, std::string_view input, const Router& route) {
    if (input.empty()) return {std::string(EventRouter::kContinueReply), 0};
    auto payload = json::parseObject(input);
    if (!payload) {
        logger().error("hook: malformed stdin JSON, falling open");
        return {std::string(EventRouter::kContinueReply), 0};
    }
    if (line.app == "cursor") return runAdapter(*payload, line, route, CursorAdapter::normalize, CursorAdapter::render);
    if (line.app == "copilot")
        return runAdapter(*payload, line, route, CopilotAdapter::normalize, CopilotAdapter::render);
    const EventRouter::Outcome outcome = route(*payload, line.requestedProfile, line.processName());
    return {outcome.renderJSON(), 0};
}

Reply runInstallMode(const CommandLine& line, const std::string& ownPath) {
    const bool installed =
        line.installApp == "copilot" ? CopilotAdapter::install(ownPath) : CursorAdapter::install(ownPath);
    return {json::dumpCompactPlain(json::Value{{"installed", installed}}), installed ? 0 : 1};
}

Reply fallbackReply(const CommandLine& line) {
    if (line.installApp) return {R"({"installed":false})", 1};
    return {std::string(EventRouter::kContinueReply), 0};
}

}  // namespace tervix::HookEntry
