#include "CoworkWatcher/RunReporting.h"

#include <algorithm>
#include <vector>

#include "Platform/Log/Log.h"
#include "Platform/Text/Characters.h"
#include "Platform/Time/Iso8601.h"

namespace tervix::coworkwatcher::RunReporting {
namespace {

namespace json = platform::json;
using json::Value;

constexpr const char* kAgentType = "claude-cowork";
constexpr const char* kAuditSource = "cowork-audit";
constexpr const char* kInputSource = "claude_cowork";
constexpr const char* kUnknownModel = "claude-cowork-unknown";

const platform::Logger& watcherLog() {
    static const platform::Logger logger("dev.tervix.setup", "cowork-watcher");
    return logger;
}

std::string stringOr(const Value& object, std::string_view key, std::string fallback) {
    return json::getString(object, key).value_or(std::move(fallback));
}

std::string preview(std::string_view text) {
    return std::string(platform::text::prefixCharacters(text, kPreviewLength));
}

void startSessionRun(const CoworkEvent& event, Value& fileState, const ObserveClient& client,
                     std::string_view agentSlug, bool mayCarryModel) {
    Value metadata = {{"source", kAuditSource}, {"cowork_session_id", event.sessionID}};
    if (mayCarryModel && event.kind == "session_init") metadata["model"] = stringOr(event.payload, "model", "");
    const std::string workflow = "cowork:" + (event.sessionID.empty() ? std::string("unknown") : event.sessionID);
    const Value inputs = {{"source", kInputSource}, {"session_id", event.sessionID}};
    const auto run = client.startRun(kAgentType, workflow, inputs, metadata, event.sessionID, agentSlug);
    if (!run) return;
    fileState["run_id"] = run->runID;
    fileState["workflow_id"] = run->workflowID;
    watcherLog().notice("started per-session run %{public}s for session %{public}s", run->runID, event.sessionID);
}

Value stepOutput(const CoworkEvent& event, const ObserveClient& client) {
    Value output = {{"kind", event.kind},
                    {"timestamp", event.timestamp},
                    {"source", kAuditSource},
                    {"session_id", event.sessionID},
                    {"hardware_uuid", client.hardwareUUID()}};
    if (event.payload.is_object()) {
        for (const auto& [key, value] : event.payload.items())
            output[key] = value;
    }
    return output;
}

// Claude Code writes one line per content block of a message, each repeating the message's
// whole usage: a message id's call is sent for its first line with tokens and never again.
bool takeCallID(Value& fileState, const std::string& messageID) {
    if (messageID.empty()) return true;
    Value& ids = fileState["recorded_llm_ids"];
    if (!ids.is_array()) ids = Value::array();
    if (std::find(ids.begin(), ids.end(), messageID) != ids.end()) return false;
    ids.push_back(messageID);
    if (ids.size() > kRecordedCallIDs) ids.erase(ids.begin());
    return true;
}

void recordModelCall(const CoworkEvent& event, std::string_view runID, Value& fileState, const ObserveClient& client) {
    const Value* usage = json::getObject(event.payload, "usage");
    if (usage == nullptr) return;
    const auto in = json::getInt(*usage, "input_tokens");
    const auto out = json::getInt(*usage, "output_tokens");
    if (!in || !out || (*in <= 0 && *out <= 0)) return;
    if (!takeCallID(fileState, stringOr(event.payload, "message_id", ""))) return;
    // The parser gives a record without a model the empty text: that, too, is an unknown model.
    std::string model = stringOr(event.payload, "model", "");
    if (model.empty()) model = kUnknownModel;
    const Value call = {{"model", model},
                        {"tokens_in", *in},
                        {"tokens_out", *out},
                        {"cost", 0.0},
                        {"task", "cowork"},
                        {"prompt_preview", stringOr(fileState, "_last_user_message", "")},
                        {"response_preview", preview(stringOr(event.payload, "text", ""))}};
    // A model call that fails is not sent again: the step already stands for the event.
    (void)client.recordLLMCalls(runID, {call});
}

void completeSessionRun(const CoworkEvent& event, std::string_view runID, Value& fileState,
                        const ObserveClient& client) {
    if (json::getBool(fileState, "run_completed").value_or(false)) return;
    // Daily runs span many sessions and are never completed by one of them.
    if (!stringOr(fileState, "daily_session_date", "").empty()) return;
    const std::string subtype = stringOr(event.payload, "subtype", "");
    Value result = {{"cowork_result_subtype", subtype}};
    for (const char* key : {"duration_ms", "num_turns", "total_cost_usd"}) {
        if (const Value* value = json::member(event.payload, key)) result[key] = *value;
    }
    (void)client.completeRun(runID, subtype == "success" ? "success" : "error", result);
    fileState["run_completed"] = true;
}

}  // namespace

std::string todayDateUTC(platform::Clock& clock) {
    return platform::iso8601::date(clock.now());
}

void ensureRunStarted(const CoworkEvent& event, Value& fileState, const ObserveClient& client,
                      std::string_view agentSlug) {
    if (agentSlug.empty()) {
        startSessionRun(event, fileState, client, agentSlug, true);
        return;
    }
    const auto daily = client.startDailyRun(agentSlug, kAgentType);
    if (!daily) {
        startSessionRun(event, fileState, client, agentSlug, false);
        return;
    }
    fileState["run_id"] = daily->runID;
    fileState["workflow_id"] = daily->workflowID;
    fileState["daily_session_date"] = daily->date;
    watcherLog().notice("attached cowork session=%{public}s to daily run %{public}s (%{public}s)", event.sessionID,
                        daily->runID, daily->created ? "created" : "existing");
}

std::string stepNameForEvent(const CoworkEvent& event) {
    const std::string tool = stringOr(event.payload, "tool_name", "tool");
    const std::string& kind = event.kind;
    if (kind == "tool_use") return "cowork:tool_use:" + tool;
    if (kind == "tool_use_summary") return "cowork:tool_summary:" + tool;
    if (kind.starts_with("permission:")) {
        return "cowork:" + kind + ":" + tool + ":" + stringOr(event.payload, "decision", "unknown");
    }
    // Every other kind, "result:…" and "unknown" included, names its own step.
    return "cowork:" + kind;
}

bool appendEventToRun(const CoworkEvent& event, std::string_view runID, Value& fileState, const ObserveClient& client) {
    if (event.kind == "user_message") {
        if (const auto text = json::getString(event.payload, "text")) fileState["_last_user_message"] = preview(*text);
    }
    const std::int64_t position = json::getInt(fileState, "step_position").value_or(0);
    // The position is used up before sending, so a failed send never reuses it.
    fileState["step_position"] = position + 1;
    const std::string name = stepNameForEvent(event);
    const Value step = {{"step_name", name}, {"position", position}, {"output", stepOutput(event, client)}};
    const auto delivery = client.deliverSteps(runID, {step});
    if (!delivery.recorded) {
        if (delivery.refusedStatus == 0) return false;
        // Sending it again would be refused again and hold every later line back for ever.
        watcherLog().error("step %{public}s at position %ld refused with status %ld — skipped", name,
                           static_cast<long>(position), static_cast<long>(delivery.refusedStatus));
    }
    if (event.kind == "assistant") recordModelCall(event, runID, fileState, client);
    if (event.kind.starts_with("result:")) completeSessionRun(event, runID, fileState, client);
    return true;
}

}  // namespace tervix::coworkwatcher::RunReporting
