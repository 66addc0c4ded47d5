/*
 * Turns a transcript summary into per-call reports and stop totals. LLMCallDedupe keeps, for each
 * run, the set of message ids already sent, so a call is never sent twice. carryAccounting and
 * closedSession move transcript offsets and sent ids onto a new state. reconcileStopCost asks the
 * control plane for a cost cap and, when the turn's cost exceeds it, emits a single guard decision
 * per session state.
 */
#include "Hook/Handlers/StopAccounting.h"

#include <limits>
#include <set>

#include "Hook/Handlers/EventHandlers.h"
#include "Hook/Sessions/LLMCallDedupe.h"
#include "Hook/Sessions/SessionStore.h"
#include "Hook/Transcripts/CostFigures.h"
#include "Platform/Time/Iso8601.h"

namespace tervix {
namespace json = platform::json;

namespace StopAccounting {

ObserveLLMCall observeCall(const LlmCallData& call) {
    return {call.model, call.tokensIn,      call.tokensOut,       call.cost,
            call.task,  call.promptPreview, call.responsePreview, call.timestamp};
}

// Returns every id reported for the run, including those loaded from the dedupe store, not just
// the ones sent now.
std::set<std::string> reportNewCalls(const SessionState& state, const std::optional<TranscriptSummary>& summary,
                                     const ObserveClient& client) {
    std::set<std::string> reported = LLMCallDedupe::load(state.run_id);
    if (!summary) return reported;
    // Ids carried into the state from an earlier run are excluded, so they are not sent to this
    // one.
    const std::set<std::string> reportedBefore(state.recorded_llm_ids.begin(), state.recorded_llm_ids.end());
    // Calls count as today's when their timestamp begins with this date string.
    const std::string today = platform::iso8601::date(client.clock().now());
    std::vector<ObserveLLMCall> calls;
    for (const LlmCallData& call : summary->llmCalls) {
        // Earlier days' calls and calls without an id are counted in the totals, never sent.
        if (!call.timestamp.starts_with(today) || call.messageID.empty() || reportedBefore.contains(call.messageID))
            continue;
        // One id once, also when two transcripts of the session hold it.
        if (!reported.insert(call.messageID).second) continue;
        calls.push_back(observeCall(call));
    }
    // With nothing new, nothing is posted and the store is left unchanged.
    if (calls.empty()) return reported;
    (void)client.recordLLMCalls(state.run_id, calls);
    // The ids are saved whatever recordLLMCalls returned.
    LLMCallDedupe::save(state.run_id, reported);
    return reported;
}

// Copies only the offsets and sent ids; run id, session id and flags of `to` are untouched.
void carryAccounting(const SessionState& from, SessionState& to) {
    to.transcript_offset = from.transcript_offset;
    to.subagent_transcript_offsets = from.subagent_transcript_offsets;
    to.recorded_llm_ids = from.recorded_llm_ids;
}

SessionState closedSession(const SessionState& state, const std::set<std::string>& reported) {
    // A fresh state holding just the session id and accounting, so its run id is empty.
    SessionState closed;
    closed.session_id = state.session_id;
    carryAccounting(state, closed);
    // Only the ids of the run just completed: the offsets keep everything before them out.
    closed.recorded_llm_ids.assign(reported.begin(), reported.end());
    return closed;
}

json::Value stopPayload(const SessionState& state, const std::optional<TranscriptSummary>& summary,
                        std::int64_t spansAtStart) {
    json::Value payload = json::Value::object();
    if (summary) {
        std::int64_t toolUses = 0;
        // Spans already counted at start are added, e.g. 3 tool uses plus 5 gives 8; an overflow
        // saturates at the int64 maximum.
        if (__builtin_add_overflow(summary->toolUses, spansAtStart, &toolUses))
            toolUses = std::numeric_limits<std::int64_t>::max();
        payload["total_tokens_in"] = summary->totalTokensIn;
        payload["total_tokens_out"] = summary->totalTokensOut;
        payload["total_cost"] = CostFigures::truncatedToMillionths(summary->totalCost);
        payload["total_turns"] = summary->turns;
        payload["models_used"] = summary->modelsUsed;
        payload["tool_uses"] = toolUses;
    }
    // Cowork fields are added even without a summary; with neither, the payload is an empty
    // object.
    if (state.is_cowork) {
        payload["is_cowork"] = true;
        payload["cowork_session_id"] = state.cowork_session_id;
    }
    return payload;
}

}  // namespace StopAccounting

void EventRouter::reconcileStopCost(SessionState& state, const std::optional<TranscriptSummary>& summary,
                                    const ObserveClient& client) {
    const TervixHookConfig& config = client.configuration();
    // The negated test `!(totalCost > 0)` also rejects a NaN cost.
    if (!summary || state.run_id.empty() || config.apiUrl.empty() || config.apiKey.empty() ||
        config.agentSlug.empty() || state.cost_overage_emitted || !(summary->totalCost > 0))
        return;
    const auto answer = client.checkPolicy("claude-code", "claude-code:stop", state.run_id, std::nullopt, "", "");
    if (!answer) return;
    const std::optional<double> cap = CostFigures::capFrom(json::member(answer->metadata, "cost_cap"));
    // The cap must be positive and strictly below the cost: cap 5 with cost 5.2 reports, while
    // cost 5 does not.
    if (!cap || !(*cap > 0 && *cap < summary->totalCost)) return;
    emitGuardDecision(state, "Stop", "post_run_overage", {CostFigures::overageText(summary->totalCost, *cap)},
                      "server-side", client);
    // The flag is saved, so later stops of this state send no second report.
    state.cost_overage_emitted = true;
    (void)SessionStore::save(state);
}

}  // namespace tervix
