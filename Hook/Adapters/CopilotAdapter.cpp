/*
 * Translates Copilot hook payloads, in either its camelCase form or its Claude-Code-compatible
 * snake_case form, into router records, and turns router outcomes back into Copilot replies.
 * normalize picks the event name, copies the session keys, then lets addEventKeys map the event
 * onto a Claude Code hook name with its event-specific keys. render chooses between the stop reply
 * shape and the permission shape.
 */
#include "Hook/Adapters/CopilotAdapter.h"

#include "Hook/Adapters/PayloadValues.h"

namespace tervix::CopilotAdapter {
namespace json = platform::json;

namespace {

// The inner lookup supplies the default of the outer one, so `first` wins, then `second`, then
// `fallback`.
json::Value firstPresent(const json::Value& payload, std::string_view first, std::string_view second,
                         json::Value fallback) {
    return memberOr(payload, first, memberOr(payload, second, std::move(fallback)));
}

std::string eventName(const json::Value& payload, std::string_view installedEvent) {
    // A __copilot_event key outranks hook_event_name; only when neither holds a string does the
    // installed event name it.
    if (auto event = json::getString(payload, "__copilot_event")) return *event;
    if (auto event = json::getString(payload, "hook_event_name")) return *event;
    return std::string(installedEvent);
}

std::string firstText(const json::Value& payload, std::string_view first, std::string_view second) {
    if (auto value = json::getString(payload, first)) return *value;
    // Empty when neither key holds a string.
    return json::getString(payload, second).value_or("");
}

// Copilot's camelCase payloads name its shell tool "bash"; the guard rules and the reports know
// it as "Bash", the name Copilot itself sends in its Claude-Code-compatible payloads.
std::string toolName(const json::Value& payload) {
    std::string name = firstText(payload, "toolName", "tool_name");
    return name == "bash" ? "Bash" : name;
}

// Tool arguments may come as a JSON text; the guard reads them as the object they encode.
json::Value toolInput(const json::Value& payload) {
    json::Value input = firstPresent(payload, "toolArgs", "tool_input", json::Value::object());
    // Only a string that parses as a JSON object is replaced; any other string stays as it came.
    if (input.is_string()) {
        if (auto object = json::parseObject(input.get<std::string>())) return std::move(*object);
    }
    return input;
}

bool isAny(std::string_view event, std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) {
        if (event == name) return true;
    }
    return false;
}

json::Value errorMessage(const json::Value& payload) {
    if (const json::Value* error = json::getObject(payload, "error")) {
        if (const json::Value* message = json::member(*error, "message")) return *message;
    }
    // Without an error object carrying a message, the text is the literal "error"; a message of
    // any JSON type is passed on unchanged.
    return "error";
}

void addEventKeys(json::Value& record, const json::Value& payload, const std::string& event) {
    // Each tool event needs the Claude Code name, the normalised tool name and, except on a
    // failure, the decoded arguments.
    const auto setTool = [&](std::string_view name, bool withInput) {
        record["hook_event_name"] = name;
        record["tool_name"] = toolName(payload);
        if (withInput) record["tool_input"] = toolInput(payload);
    };
    if (isAny(event, {"sessionStart", "SessionStart"})) {
        record["hook_event_name"] = "SessionStart";
    } else if (isAny(event, {"userPromptSubmitted", "UserPromptSubmit"})) {
        record["hook_event_name"] = "UserPromptSubmit";
        record["prompt"] = memberOr(payload, "prompt", "");
    } else if (isAny(event, {"preToolUse", "PreToolUse", "permissionRequest"})) {
        setTool("PreToolUse", true);
    } else if (isAny(event, {"postToolUse", "PostToolUse"})) {
        setTool("PostToolUse", true);
    } else if (isAny(event, {"postToolUseFailure", "PostToolUseFailure"})) {
        setTool("PostToolUseFailure", false);
        record["error"] = memberOr(payload, "error", "");
    } else if (isAny(event, {"subagentStart", "SubagentStart"})) {
        record["hook_event_name"] = "SubagentStart";
        // The task text comes from agentDescription, else agentName, else empty.
        record["task"] = firstPresent(payload, "agentDescription", "agentName", "");
    } else if (isAny(event, {"subagentStop", "SubagentStop"})) {
        record["hook_event_name"] = "SubagentStop";
    } else if (isAny(event, {"preCompact", "PreCompact"})) {
        record["hook_event_name"] = "PreCompact";
    } else if (isAny(event, {"agentStop", "Stop"})) {
        record["hook_event_name"] = "Stop";
    } else if (isAny(event, {"sessionEnd", "SessionEnd"})) {
        record["hook_event_name"] = "SessionEnd";
    } else if (isAny(event, {"errorOccurred", "ErrorOccurred"})) {
        record["hook_event_name"] = "Notification";
        record["message"] = errorMessage(payload);
        record["notification_type"] = "error";
    } else {
        record["hook_event_name"] = "Notification";
        record["message"] = event;
        record["notification_type"] = event;
    }
}

}  // namespace

NormalizedEvent normalize(const json::Value& payload, std::string_view installedEvent) {
    const std::string event = eventName(payload, installedEvent);
    json::Value record = json::Value::object();
    record["session_id"] = firstText(payload, "sessionId", "session_id");
    record["cwd"] = json::getString(payload, "cwd").value_or("");
    // transcript_path is added only when one of the two keys holds a string.
    if (json::getString(payload, "transcriptPath") || json::getString(payload, "transcript_path")) {
        record["transcript_path"] = firstText(payload, "transcriptPath", "transcript_path");
    }
    addEventKeys(record, payload, event);
    // Every branch of addEventKeys sets hook_event_name to a string, so this read holds.
    std::string name = record["hook_event_name"].get<std::string>();
    return {std::move(name), std::move(record)};
}

std::string replyEvent(const json::Value& payload, std::string_view installedEvent) {
    // Unlike eventName, this ignores __copilot_event and goes straight to the installed event.
    return json::getString(payload, "hook_event_name").value_or(std::string(installedEvent));
}

AdapterReply render(const EventRouter::Outcome& outcome, std::string_view copilotEvent) {
    using Kind = EventRouter::Outcome::Kind;
    // Both spellings of stop take the decision/reason shape; every other event takes the
    // permissionDecision shape.
    const bool stop = copilotEvent == "agentStop" || copilotEvent == "Stop";
    json::Value reply;
    switch (outcome.kind) {
        case Kind::ask:
            // A stop cannot be put to the user, so an ask lets the agent stop.
            reply = stop ? json::Value{{"decision", "allow"}}
                         : json::Value{{"permissionDecision", "ask"}, {"permissionDecisionReason", outcome.text}};
            break;
        case Kind::deny:
            // On a stop, a deny blocks it and gives the router's text as the reason.
            reply = stop ? json::Value{{"decision", "block"}, {"reason", outcome.text}}
                         : json::Value{{"permissionDecision", "deny"}, {"permissionDecisionReason", outcome.text}};
            break;
        case Kind::proceed:
            reply = stop ? json::Value{{"decision", "allow"}} : json::Value{{"permissionDecision", "allow"}};
            break;
    }
    // Compact JSON with status 0 for every outcome.
    return {json::dumpCompactPlain(reply), 0};
}

}  // namespace tervix::CopilotAdapter
