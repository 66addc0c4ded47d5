/*
 * Translates Cursor hook payloads into the router's Claude Code-style event records and turns the
 * router's outcome back into Cursor's JSON reply. normalize copies the session, folder, model and
 * transcript keys, then addEventKeys maps the Cursor event name to a Claude Code event name plus
 * that event's own keys. The record's hook_event_name becomes the returned name. render needs
 * Cursor's own event name, because a prompt submission is answered with continue while other
 * events are answered with permission.
 */
#include "Hook/Adapters/CursorAdapter.h"

#include "Hook/Adapters/PayloadValues.h"

namespace tervix::CursorAdapter {
namespace json = platform::json;

namespace {

// A non-empty conversation_id wins; an empty or absent one falls through to session_id, and then
// to an empty string.
std::string sessionIdentifier(const json::Value& payload) {
    if (auto conversation = json::getString(payload, "conversation_id"); conversation && !conversation->empty()) {
        return *conversation;
    }
    return json::getString(payload, "session_id").value_or("");
}

// Cursor sends the open folders instead of a working folder for some events.
std::string workingDirectory(const json::Value& payload) {
    if (auto cwd = json::getString(payload, "cwd")) return *cwd;
    // Without cwd, the first workspace root is used, but only when every root is a string: ["/a",
    // "/b"] gives "/a", while ["/a", 3], an empty array or no array gives "".
    const json::Value* roots = json::getArray(payload, "workspace_roots");
    if (roots == nullptr || roots->empty()) return "";
    for (const auto& root : *roots) {
        if (!root.is_string()) return "";
    }
    return roots->front().get<std::string>();
}

void setNotification(json::Value& record, json::Value message, json::Value type) {
    record["hook_event_name"] = "Notification";
    record["message"] = std::move(message);
    record["notification_type"] = std::move(type);
}

void setToolEvent(json::Value& record, const json::Value& payload, std::string_view name) {
    record["hook_event_name"] = name;
    record["tool_name"] = memberOr(payload, "tool_name", "");
    record["tool_input"] = memberOr(payload, "tool_input", json::Value::object());
}

void setShellEvent(json::Value& record, const json::Value& payload, std::string_view name) {
    record["hook_event_name"] = name;
    record["tool_name"] = "Bash";
    // The command is read only as a string and wrapped as Bash's tool_input, so a non-string
    // command becomes empty.
    record["tool_input"] = {{"command", json::getString(payload, "command").value_or("")}};
}

void addEventKeys(json::Value& record, const json::Value& payload, const std::string& event) {
    if (event == "sessionStart") {
        record["hook_event_name"] = "SessionStart";
    } else if (event == "beforeSubmitPrompt") {
        record["hook_event_name"] = "UserPromptSubmit";
        record["prompt"] = memberOr(payload, "prompt", "");
    } else if (event == "preToolUse") {
        setToolEvent(record, payload, "PreToolUse");
    } else if (event == "postToolUse") {
        setToolEvent(record, payload, "PostToolUse");
        record["duration"] = memberOr(payload, "duration", 0);
    } else if (event == "beforeShellExecution") {
        setShellEvent(record, payload, "PreToolUse");
    } else if (event == "afterShellExecution") {
        setShellEvent(record, payload, "PostToolUse");
    } else if (event == "beforeMCPExecution") {
        record["hook_event_name"] = "PreToolUse";
        // A tool named "search" is reported as "MCP:search"; its input is read only as a string
        // and placed under "raw".
        record["tool_name"] = "MCP:" + json::getString(payload, "tool_name").value_or("");
        record["tool_input"] = {{"raw", json::getString(payload, "tool_input").value_or("")}};
    } else if (event == "afterAgentResponse") {
        setNotification(record, memberOr(payload, "text", ""), "assistant_response");
    } else if (event == "subagentStart") {
        record["hook_event_name"] = "SubagentStart";
        record["task"] = memberOr(payload, "task", "");
    } else if (event == "subagentStop") {
        record["hook_event_name"] = "SubagentStop";
    } else if (event == "stop") {
        // A Cursor turn end is only noted: it completes no run.
        setNotification(record, "turn complete", "turn_stop");
    } else if (event == "sessionEnd") {
        setNotification(record, "session ended", "session_end");
    } else if (event == "preCompact") {
        record["hook_event_name"] = "PreCompact";
    } else {
        // Unknown names, the empty name included, become a Notification whose message and type are
        // both the Cursor name itself.
        setNotification(record, event, event);
    }
}

}  // namespace

NormalizedEvent normalize(const json::Value& payload) {
    const std::string event = json::getString(payload, "hook_event_name").value_or("");
    json::Value record = json::Value::object();
    record["session_id"] = sessionIdentifier(payload);
    record["cwd"] = workingDirectory(payload);
    if (auto model = json::getString(payload, "model")) record["model"] = *model;
    if (auto transcript = json::getString(payload, "transcript_path")) record["transcript_path"] = *transcript;
    addEventKeys(record, payload, event);
    // Always a string here, because every branch of addEventKeys sets hook_event_name to one.
    std::string name = record["hook_event_name"].get<std::string>();
    return {std::move(name), std::move(record)};
}

AdapterReply render(const EventRouter::Outcome& outcome, std::string_view cursorEvent) {
    using Kind = EventRouter::Outcome::Kind;
    const bool prompt = cursorEvent == "beforeSubmitPrompt";
    json::Value reply;
    switch (outcome.kind) {
        case Kind::ask:
            // On a prompt, ask lets it continue and only shows the message; on other events it
            // asks Cursor for permission.
            reply = prompt ? json::Value{{"continue", true}, {"user_message", outcome.text}}
                           : json::Value{{"permission", "ask"}, {"user_message", outcome.text}};
            break;
        case Kind::deny:
            // Prompts are stopped with continue false; other events are denied and also tell the
            // agent why through agent_message.
            reply = prompt
                        ? json::Value{{"continue", false}, {"user_message", outcome.text}}
                        : json::Value{
                              {"agent_message", outcome.text}, {"permission", "deny"}, {"user_message", outcome.text}};
            break;
        case Kind::proceed:
            reply = prompt ? json::Value{{"continue", true}} : json::Value{{"permission", "allow"}};
            break;
    }
    // The second member is 0 for every outcome, so the decision is carried only in the JSON.
    return {json::dumpCompactPlain(reply), 0};
}

}  // namespace tervix::CursorAdapter
