#include "Hook/Entry/EventRouter.h"

#include <algorithm>
#include <array>

#include "Hook/ControlPlane/TervixHookConfig.h"
#include "Hook/Entry/ReplyDeadline.h"
#include "Hook/Handlers/EventHandlers.h"
#include "Platform/Process/ProcessStart.h"

namespace tervix::EventRouter {
namespace json = platform::json;

namespace {

using Handler = Outcome (*)(const Record&, const ObserveClient&);

struct HandlerRow {
    std::string_view event;
    Handler handler;
};

constexpr std::array kHandlers{
    HandlerRow{"SessionStart", handleSessionStart},   HandlerRow{"PreToolUse", handlePreToolUse},
    HandlerRow{"PostToolUse", handlePostToolUse},     HandlerRow{"PostToolUseFailure", handlePostToolUseFailure},
    HandlerRow{"SubagentStart", handleSubagentStart}, HandlerRow{"SubagentStop", handleSubagentStop},
    HandlerRow{"TeammateIdle", handleTeammateIdle},   HandlerRow{"Stop", handleStop},
    HandlerRow{"SessionEnd", handleSessionEnd},       HandlerRow{"PreCompact", handlePreCompact},
};

// Events reported as one step each, with the keys of the record the step carries.
struct GenericRow {
    std::string_view event;
    std::string_view kind;
    std::array<std::string_view, 3> includeKeys;  // unused slots are empty
};

constexpr std::array kGenericEvents{
    GenericRow{"StopFailure", "stop_failure", {"error"}},
    GenericRow{"PostCompact", "post_compact", {"pre_tokens", "post_tokens"}},
    GenericRow{"UserPromptSubmit", "user_prompt", {"prompt"}},
    GenericRow{"Notification", "notification", {"message", "notification_type"}},
    GenericRow{"TaskCreated", "task_created", {"task_id", "content", "status"}},
    GenericRow{"TaskCompleted", "task_completed", {"task_id", "content", "status"}},
    GenericRow{"PermissionRequest", "permission_request", {"tool_name", "tool_input", "reason"}},
    GenericRow{"PermissionDenied", "permission_denied", {"tool_name", "tool_input", "reason"}},
    GenericRow{"InstructionsLoaded", "instructions_loaded", {"file_path", "source"}},
    GenericRow{"CwdChanged", "cwd_changed", {"old_cwd", "new_cwd", "cwd"}},
    GenericRow{"ConfigChange", "config_change", {"file_path", "config_type"}},
    GenericRow{"FileChanged", "file_changed", {"file_path", "event_type"}},
    GenericRow{"WorktreeCreate", "worktree_create", {"worktree_path"}},
    GenericRow{"WorktreeRemove", "worktree_remove", {"worktree_path"}},
    GenericRow{"Elicitation", "elicitation", {"server_name", "prompt"}},
    GenericRow{"ElicitationResult", "elicitation_result", {"server_name", "response"}},
};

// Events outside the tables carry every key but these.
constexpr std::array<std::string_view, 3> kUnknownExcluded{"session_id", "hook_event_name", "transcript_path"};

json::Value genericPayload(const Record& data, const GenericRow* row) {
    json::Value payload = json::Value::object();
    if (row == nullptr) {
        for (const auto& [key, value] : data.items()) {
            if (std::find(kUnknownExcluded.begin(), kUnknownExcluded.end(), key) == kUnknownExcluded.end())
                payload[key] = value;
        }
        return payload;
    }
    for (std::string_view key : row->includeKeys) {
        if (key.empty()) continue;
        if (const json::Value* value = json::member(data, key)) payload[std::string(key)] = *value;
    }
    return payload;
}

// Reports an event that needs no logic of its own as one step; `row` is null for events
// outside the table.
Outcome handleGeneric(const Record& data, std::string_view kind, const GenericRow* row, const ObserveClient& client) {
    auto state = loadStateFresh(sessionIDOf(data), &data, client);
    if (!state || state->run_id.empty()) return Outcome::proceed();
    emitStep(*state, kind, genericPayload(data, row), client);
    return Outcome::proceed();
}

}  // namespace

Outcome route(const Record& data, const ObserveClient& unbounded) {
    const std::string event = json::getString(data, "hook_event_name").value_or("");
    // The agent stops waiting at the event's time-out: every call before the reply ends in time
    // for the state to be saved and the reply written.
    const ObserveClient client = ReplyDeadline::bound(unbounded, event);
    for (const HandlerRow& row : kHandlers) {
        if (row.event == event) return row.handler(data, client);
    }
    for (const GenericRow& row : kGenericEvents) {
        if (row.event == event) return handleGeneric(data, row.kind, &row, client);
    }
    return handleGeneric(data, "unknown:" + event, nullptr, client);
}

Outcome handle(const Record& data, const std::optional<std::string>& requestedProfile, std::string_view process) {
    // Replies that must come before the agent's time-out count from the process's start, as the
    // agent's own timer does: loading and configuration are included.
    ObserveClient::Options options;
    options.started = platform::processStartTime().value_or(platform::systemClock().now());
    const std::string event = json::getString(data, "hook_event_name").value_or("");
    const TervixHookConfig::Sources sources =
        ReplyDeadline::bound(TervixHookConfig::sources(), ReplyDeadline::callsDeadline(*options.started, event));
    // The client's defaults are the router's: 30 s per request, three attempts, 1 s back-off base.
    const ObserveClient client(TervixHookConfig::load(requestedProfile, process, sources), std::move(options));
    return route(data, client);
}

}  // namespace tervix::EventRouter
