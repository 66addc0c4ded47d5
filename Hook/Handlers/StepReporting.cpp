/*
 * Sends hook steps to the session's run, each at position span_count, which then advances and is
 * saved. emitStep sets the fixed fields and merges the payload over them. emitGuardDecision builds
 * a guard_decision record. Both do nothing without a run id or a configured client. Small shared
 * helpers for string members, file-writing tools and timestamps sit alongside.
 */
#include "Hook/Handlers/EventHandlers.h"
#include "Hook/Sessions/SessionStore.h"
#include "Platform/Time/Iso8601.h"

namespace tervix::EventRouter {
namespace json = platform::json;

namespace {

// Steps go only to a run, and only through a configured client.
bool canReport(const SessionState& state, const ObserveClient& client) {
    return !state.run_id.empty() && client.configuration().isConfigured();
}

// Every attempted step takes a position of its own, even when its post failed.
void sendAndAdvance(SessionState& state, ObserveStep step, const ObserveClient& client) {
    (void)client.recordSteps(state.run_id, {std::move(step)});
    // The count advances whatever recordSteps returned, so a failed post never has its position
    // reused.
    state.span_count += 1;
    (void)SessionStore::save(state);
}

}  // namespace

std::string stringMember(const platform::json::Value& object, std::string_view key, std::string fallback) {
    // The fallback is moved, so a default "" costs no copy.
    return json::getString(object, key).value_or(std::move(fallback));
}

bool isFileWrite(std::string_view toolName) {
    return toolName == "Write" || toolName == "Edit";
}

std::string timestamp(const ObserveClient& client) {
    return platform::iso8601::withMilliseconds(client.clock().now());
}

void emitStep(SessionState& state, std::string_view kind, const json::Value& payload, const ObserveClient& client) {
    if (!canReport(state, client)) return;
    // The refresh may switch run_id to today's run, so it comes before the step is built.
    // emitGuardDecision does not refresh.
    refreshDailyRunIfStale(state, client);

    json::Value output = {
        {"kind", kind},
        {"source", "hook"},
        {"session_id", state.session_id},
        {"timestamp", timestamp(client)},
        {"hardware_uuid", client.hardwareUUID()},
    };
    // A payload key of the same name replaces the fixed one.
    if (payload.is_object()) {
        for (const auto& [key, value] : payload.items())
            output[key] = value;
    }
    // The step name is "hook:" plus the kind, e.g. "hook:session_start".
    sendAndAdvance(state, ObserveStep{"hook:" + std::string(kind), state.span_count, std::move(output)}, client);
}

void emitGuardDecision(SessionState& state, std::string_view toolName, std::string_view action,
                       const std::vector<std::string>& violations, std::string_view rule, const ObserveClient& client) {
    if (!canReport(state, client)) return;
    json::Value output = {
        {"kind", "guard_decision"},
        {"source", "hook"},
        {"session_id", state.session_id},
        {"tool_name", toolName},
        {"action", action},
        {"violations", violations},
        {"rule", rule},
        {"timestamp", timestamp(client)},
    };
    // The step name carries the action, e.g. "hook:guard_decision:post_run_overage".
    sendAndAdvance(
        state, ObserveStep{"hook:guard_decision:" + std::string(action), state.span_count, std::move(output)}, client);
}

}  // namespace tervix::EventRouter
