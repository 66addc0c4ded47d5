#include "Hook/Handlers/EventHandlers.h"
#include "Hook/Handlers/StopAccounting.h"
#include "Hook/Sessions/LLMCallDedupe.h"
#include "Hook/Sessions/SessionStore.h"
#include "Platform/Time/Iso8601.h"

namespace tervix::EventRouter {
namespace json = platform::json;

namespace {

// A run of the session's own has no other end once the session moves to the agent's run of the
// day. Its reported calls stay out of the new run, as at a Stop.
void completeSessionRun(SessionState& state, const ObserveClient& client) {
    (void)client.completeRun(state.run_id, StopAccounting::stopPayload(state, std::nullopt, 0), "success", "", {});
    const std::set<std::string> reported = LLMCallDedupe::load(state.run_id);
    state.recorded_llm_ids.assign(reported.begin(), reported.end());
}

}  // namespace

void refreshDailyRunIfStale(SessionState& state, const ObserveClient& client) {
    if (state.run_id.empty()) return;
    const std::string today = platform::iso8601::date(client.clock().now());
    const std::string runDay = state.started_at.substr(0, 10);
    if (!runDay.empty() && runDay == today) return;

    const TervixHookConfig& configuration = client.configuration();
    if (!configuration.isConfigured() || configuration.agentSlug.empty()) return;
    auto result = client.startDailyRun(configuration.agentSlug, "claude-code", "");
    if (!result || result->runId.empty() || result->runId == state.run_id) return;

    // The step stays at its position: the next one, sent to the new run, takes the same.
    const json::Value output = {
        {"kind", "daily_run_rollover"},   {"source", "hook"},
        {"session_id", state.session_id}, {"old_run_id", state.run_id},
        {"new_run_id", result->runId},    {"old_started_at", state.started_at},
        {"rolled_at", timestamp(client)},
    };
    (void)client.recordSteps(state.run_id, {ObserveStep{"hook:daily_run_rollover", state.span_count, output}});
    if (!state.is_daily_session) completeSessionRun(state, client);

    state.run_id = result->runId;
    state.workflow_id = result->workflowId;
    state.started_at = result->startedAt.empty() ? timestamp(client) : result->startedAt;
    // The session now shares the agent's run of the day, which a stop must never complete.
    state.is_daily_session = true;
    (void)SessionStore::save(state);
}

}  // namespace tervix::EventRouter
