#include "Hook/Entry/HookEntry.h"

#include "Hook/Adapters/CopilotAdapter.h"
#include "Hook/Adapters/CursorAdapter.h"
#include "Platform/Log/Log.h"

namespace tervix::HookEntry {
namespace json = platform::json;

namespace {
const platform::Logger& logger() {
    static const platform::Logger instance("dev.tervix.setup", "hook");
    return instance;
}

// The event name a Cursor or Copilot reply is shaped by, as the tool sent it. Copilot names the
// event in its compatible payloads only; the command it was installed with names it too.
std::string toolEvent(const CommandLine& line, const json::Value& payload) {
    if (line.app == "copilot") return CopilotAdapter::replyEvent(payload, line.event.value_or(""));
    return json::getString(payload, "hook_event_name").value_or("");
}

Reply adapterReply(const CommandLine& line, const EventRouter::Outcome& outcome, std::string_view event) {
    const AdapterReply reply =
        line.app == "copilot" ? CopilotAdapter::render(outcome, event) : CursorAdapter::render(outcome, event);
    return {reply.bytes, reply.status};
}

// Cursor and Copilot events: the adapter translates the payload for the router and the
// router's outcome back into the tool's reply.
Reply runAdapter(const json::Value& payload, const CommandLine& line, const Router& route) {
    const NormalizedEvent event = line.app == "copilot" ? CopilotAdapter::normalize(payload, line.event.value_or(""))
                                                        : CursorAdapter::normalize(payload);
    return adapterReply(line, route(event.record, line.requestedProfile, line.processName()), toolEvent(line, payload));
}

bool isAdapterMode(const CommandLine& line) {
    return line.app == "cursor" || line.app == "copilot";
}

}  // namespace

Reply runHookMode(const CommandLine& line, std::string_view input, const Router& route) {
    if (input.empty()) return {std::string(EventRouter::kContinueReply), 0};
    auto payload = json::parseObject(input);
    if (!payload) {
        logger().error("hook: malformed stdin JSON, falling open");
        return {std::string(EventRouter::kContinueReply), 0};
    }
    if (isAdapterMode(line)) return runAdapter(*payload, line, route);
    const EventRouter::Outcome outcome = route(*payload, line.requestedProfile, line.processName());
    return {outcome.renderJSON(), 0};
}

Reply runInstallMode(const CommandLine& line, const std::string& ownPath) {
    const bool installed =
        line.installApp == "copilot" ? CopilotAdapter::install(ownPath) : CursorAdapter::install(ownPath);
    return {json::dumpCompactPlain(json::Value{{"installed", installed}}), installed ? 0 : 1};
}

Reply fallbackReply(const CommandLine& line, std::string_view input) {
    if (line.installApp) return {R"({"installed":false})", 1};
    try {
        auto payload = json::parseObject(input);
        if (payload && isAdapterMode(line))
            return adapterReply(line, EventRouter::Outcome::proceed(), toolEvent(line, *payload));
    } catch (...) {
        // Nothing is left to try: the reply every mode gives to input it cannot read.
    }
    return {std::string(EventRouter::kContinueReply), 0};
}

}  // namespace tervix::HookEntry
