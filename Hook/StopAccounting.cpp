#include "Hook/StopAccounting.h"

#include <limits>
#include <set>

#include "Hook/CostFigures.h"
#include "Hook/EventRouter.h"
#include "Hook/LLMCallDedupe.h"
#include "Hook/SessionStore.h"
#include "Platform/Time/Iso8601.h"

namespace tervix {
namespace json = platform::json;

namespace StopAccounting {

ObserveLLMCall observeCall(const LlmCallData& call) {
    return {call.model, call.tokensIn,      call.tokensOut,       call.cost,
            call.task,  call.promptPreview, call.responsePreview, call.timestamp};
}

void reportNewCalls(const std::string& runID, const std::optional<TranscriptSummary>& summary,
                    const ObserveClient& client) {
    std::set<std::string> reported = LLMCallDedupe::load(runID);
    if (!summary) return;
    const std::string today = platform::iso8601::date(client.clock().now());
    std::vector<ObserveLLMCall> calls;
    std::vector<std::string> ids;
    for (const LlmCallData& call : summary->llmCalls) {
        // Earlier days' calls and calls without an id are counted in the totals, never sent.
        if (!call.timestamp.starts_with(today) || call.messageID.empty() || reported.contains(call.messageID)) continue;
        calls.push_back(observeCall(call));
        ids.push_back(call.messageID);
    }
    if (calls.empty()) return;
    (void)client.recordLLMCalls(runID, calls);
    reported.insert(ids.begin(), ids.end());
    LLMCallDedupe::save(runID, reported);
}

json::Value stopPayload(const SessionState& state, const std::optional<TranscriptSummary>& summary,
                        std::int64_t spansAtStart) {
    json::Value payload = json::Value::object();
    if (summary) {
        std::int64_t toolUses = 0;
        if (__builtin_add_overflow(summary->toolUses, spansAtStart, &toolUses))
            toolUses = std::numeric_limits<std::int64_t>::max();
        payload["total_tokens_in"] = summary->totalTokensIn;
        payload["total_tokens_out"] = summary->totalTokensOut;
        payload["total_cost"] = CostFigures::truncatedToMillionths(summary->totalCost);
        payload["total_turns"] = summary->turns;
        payload["models_used"] = summary->modelsUsed;
        payload["tool_uses"] = toolUses;
    }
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
    if (!summary || state.run_id.empty() || config.apiUrl.empty() || config.apiKey.empty() ||
        config.agentSlug.empty() || state.cost_overage_emitted || !(summary->totalCost > 0))
        return;
    const auto answer = client.checkPolicy("claude-code", "claude-code:stop", state.run_id, std::nullopt, "", "");
    if (!answer) return;
    const std::optional<double> cap = CostFigures::capFrom(json::member(answer->metadata, "cost_cap"));
    if (!cap || !(*cap > 0 && *cap < summary->totalCost)) return;
    emitGuardDecision(state, "Stop", "post_run_overage", {CostFigures::overageText(summary->totalCost, *cap)},
                      "server-side", client);
    state.cost_overage_emitted = true;
    (void)SessionStore::save(state);
}

}  // namespace tervix
