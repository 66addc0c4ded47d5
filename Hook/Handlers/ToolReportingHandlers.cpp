#include <algorithm>
#include <string>

#include "Hook/Handlers/EventHandlers.h"
#include "Hook/Handlers/StopAccounting.h"
#include "Hook/Sessions/SessionStore.h"
#include "Hook/Transcripts/SubagentTranscripts.h"
#include "Platform/Text/Characters.h"

namespace tervix::EventRouter {
namespace json = platform::json;

namespace {

constexpr std::size_t kErrorCharacters = 500;
constexpr std::size_t kToolInputCharacters = 2000;

bool isConfigured(const ObserveClient& client) {
    return client.configuration().isConfigured();
}

std::string text(const Record& data, std::string_view key) {
    return json::getString(data, key).value_or("");
}

json::Value objectMember(const Record& data, std::string_view key) {
    const json::Value* value = json::getObject(data, key);
    return value != nullptr ? *value : json::Value::object();
}

// The session's state when it has a run; the reports below go nowhere else.
std::optional<SessionState> stateWithRun(const Record& data, const ObserveClient& client) {
    auto state = loadStateFresh(sessionIDOf(data), &data, client);
    if (!state || state->run_id.empty()) return std::nullopt;
    return state;
}

// One span to the run's spans endpoint; a failed post is not our caller's concern.
void postSpan(const SessionState& state, const json::Value& span, const ObserveClient& client) {
    const auto path = ObserveClient::runPath(state.run_id, "spans");
    if (!path) return;
    json::Value body = {{"spans", json::Value::array()}};
    body["spans"].push_back(span);
    (void)client.post(*path, body, "");
}

// The position after a report that took two of them: its span and its step.
void advanceAndSave(SessionState& state) {
    state.span_count += 1;
    (void)SessionStore::save(state);
}

// A span that begins and ends at the same instant: nothing here measures durations.
ObserveSpan instantSpan(std::string name, std::string kind, std::string status, const std::string& now) {
    ObserveSpan span;
    span.name = std::move(name);
    span.kind = std::move(kind);
    span.status = std::move(status);
    span.startTime = now;
    span.endTime = now;
    return span;
}

// The finished subagent's model calls go to the run now. Its transcript keeps its offset, so the
// turn's Stop reads it again: the stop's totals hold every call of the turn, and the calls sent
// here are not sent again.
void reportSubagentCalls(SessionState& state, const std::string& agentTranscript, const ObserveClient& client) {
    if (agentTranscript.empty()) return;
    SubagentTranscripts::remember(state, agentTranscript);
    TranscriptSummary summary;
    (void)SubagentTranscripts::readNew(state, {agentTranscript}, summary);
    (void)StopAccounting::reportNewCalls(state, summary, client);
}

}  // namespace

Outcome handlePostToolUse(const Record& data, const ObserveClient& client) {
    auto state = stateWithRun(data, client);
    if (!state) return Outcome::proceed();
    const std::string toolName = text(data, "tool_name");
    const json::Value toolInput = objectMember(data, "tool_input");
    const std::string inputSummary = summarizeToolInput(toolName, toolInput);
    const std::string outputSummary = summarizeToolOutput(toolName, objectMember(data, "tool_response"));
    const std::string now = timestamp(client);
    if (!isConfigured(client)) return Outcome::proceed();

    ObserveSpan span = instantSpan(toolName, "tool", "ok", now);
    span.attributes = {
        {"tool.name", toolName}, {"tool.input_summary", inputSummary}, {"tool.output_summary", outputSummary}};
    span.inputData = inputSummary;
    span.outputData = outputSummary;
    postSpan(*state, span.toJson(), client);

    // Built here rather than by emitStep: no device key and no daily-run rollover.
    json::Value output = {
        {"kind", "tool_use"},
        {"tool_name", toolName},
        {"tool_input", truncateJSON(toolInput, kToolInputCharacters)},
        {"tool_response_summary", outputSummary},
        {"source", "hook"},
        {"session_id", sessionIDOf(data)},
        {"timestamp", now},
    };
    (void)client.recordSteps(state->run_id,
                             {ObserveStep{"hook:tool_use:" + toolName, state->span_count, std::move(output)}});

    const std::string filePath = json::getString(toolInput, "file_path").value_or("");
    auto& files = state->modified_files;
    if (isFileWrite(toolName) && !filePath.empty() && std::find(files.begin(), files.end(), filePath) == files.end())
        files.push_back(filePath);
    advanceAndSave(*state);
    return Outcome::proceed();
}

Outcome handlePostToolUseFailure(const Record& data, const ObserveClient& client) {
    auto state = stateWithRun(data, client);
    if (!state) return Outcome::proceed();
    const std::string toolName = text(data, "tool_name");
    const std::string error(platform::text::prefixCharacters(text(data, "error"), kErrorCharacters));
    if (!isConfigured(client)) return Outcome::proceed();

    ObserveSpan span = instantSpan(toolName, "tool", "error", timestamp(client));
    span.attributes = {{"tool.name", toolName}, {"error.message", error}};
    if (!error.empty()) span.events.push_back({"error", error});
    json::Value spanJson = span.toJson();
    // A failed tool's span always carries its events, even none.
    if (!spanJson.contains("events")) spanJson["events"] = json::Value::array();
    postSpan(*state, spanJson, client);

    emitStep(*state, "tool_failure", {{"tool_name", toolName}, {"error", error}}, client);
    advanceAndSave(*state);
    return Outcome::proceed();
}

Outcome handleSubagentStart(const Record& data, const ObserveClient& client) {
    auto state = stateWithRun(data, client);
    if (!state) return Outcome::proceed();
    const std::string agentID = text(data, "agent_id");
    const std::string agentType = text(data, "agent_type");
    state->pending_subagent_spans[agentID] =
        AnyCodable{json::Value{{"agent_type", agentType}, {"start_time", timestamp(client)}}};
    (void)SessionStore::save(*state);
    emitStep(*state, "subagent_start", {{"agent_id", agentID}, {"agent_type", agentType}}, client);
    return Outcome::proceed();
}

Outcome handleSubagentStop(const Record& data, const ObserveClient& client) {
    auto state = stateWithRun(data, client);
    if (!state) return Outcome::proceed();
    const std::string agentID = text(data, "agent_id");
    const std::string agentType = text(data, "agent_type");
    json::Value pending = json::Value::object();
    if (const auto entry = state->pending_subagent_spans.find(agentID); entry != state->pending_subagent_spans.end()) {
        if (entry->second.value.is_object()) pending = entry->second.value;
        state->pending_subagent_spans.erase(entry);
    }
    const std::string now = timestamp(client);
    if (!isConfigured(client)) {
        (void)SessionStore::save(*state);
        return Outcome::proceed();
    }

    ObserveSpan span =
        instantSpan("subagent:" + (agentType.empty() ? std::string("unknown") : agentType), "agent", "ok", now);
    span.startTime = json::getString(pending, "start_time").value_or(now);
    span.attributes = {{"agent.type", agentType.empty() ? text(pending, "agent_type") : agentType},
                       {"agent.id", agentID}};
    postSpan(*state, span.toJson(), client);

    emitStep(*state, "subagent_stop", {{"agent_id", agentID}, {"agent_type", agentType}}, client);
    reportSubagentCalls(*state, text(data, "agent_transcript_path"), client);
    advanceAndSave(*state);
    return Outcome::proceed();
}

Outcome handleTeammateIdle(const Record& data, const ObserveClient& client) {
    auto state = stateWithRun(data, client);
    if (!state) return Outcome::proceed();
    if (!state->is_cowork) {
        state->is_cowork = true;
        if (state->cowork_session_id.empty()) state->cowork_session_id = sessionIDOf(data);
        (void)SessionStore::save(*state);
    }
    if (!isConfigured(client)) return Outcome::proceed();

    ObserveSpan span = instantSpan("teammate_idle", "custom", "ok", timestamp(client));
    span.attributes = {{"cowork.event", "teammate_idle"}, {"cowork.session_id", state->cowork_session_id}};
    postSpan(*state, span.toJson(), client);

    emitStep(*state, "teammate_idle", {{"cowork_session_id", state->cowork_session_id}}, client);
    return Outcome::proceed();
}

}  // namespace tervix::EventRouter
