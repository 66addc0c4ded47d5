#include "Hook/EventRouter.h"
#include "Hook/SessionStore.h"
#include "Platform/Time/Iso8601.h"

namespace tervix::EventRouter {
namespace json = platform::json;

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

    state.run_id = result->runId;
    state.workflow_id = result->workflowId;
    state.started_at = result->startedAt.empty() ? timestamp(client) : result->startedAt;
    // The session now shares the agent's run of the day, which a stop must never complete.
    state.is_daily_session = true;
    (void)SessionStore::save(state);
}

}  // namespace tervix::EventRouter
