/*
 * Implements the hook's observe API client: each run operation builds a JSON body, sends it
 * through post to the shared transport, and reads the reply into a result struct with defaults for
 * any missing members. Run-scoped endpoints get their path from runPath, which rejects unsafe run
 * ids before anything is sent. Step and model-call reports attach the device key, read lazily
 * through hardwareUUID_. withDeadline copies the client with a bounded transport and, when the key
 * comes from the registry tool, a key reader limited by the time left.
 */
#include "Hook/ControlPlane/ObserveClient.h"

#include <algorithm>

#include "Platform/Url/Url.h"
#include "Shared/HardwareID.h"

namespace tervix {
namespace {

namespace json = platform::json;

// A missing or non-string member gives the fallback, which is an empty string unless one is
// passed.
std::string text(const json::Value& object, std::string_view key, std::string fallback = "") {
    return json::getString(object, key).value_or(std::move(fallback));
}

// "1 step", "3 steps".
std::string countSummary(size_t count, std::string_view noun) {
    std::string out = std::to_string(count) + " " + std::string(noun);
    // Only a count of exactly 1 stays singular, so 0 gives "0 steps".
    if (count != 1) out += "s";
    return out;
}

// Each record serialises itself with toJson; an empty vector gives an empty array, which
// recordList treats as nothing to send.
template <typename Record>
json::Value toArray(const std::vector<Record>& records) {
    json::Value list = json::Value::array();
    for (const auto& record : records)
        list.push_back(record.toJson());
    return list;
}

}  // namespace

// Order matters: started_ reads clock_ and hardwareUUID_ reads keyFromTool_, which works because
// both are declared, and so initialised, before them. An empty hardwareUUID option means the key
// comes from HardwareID::uuid().
ObserveClient::ObserveClient(TervixHookConfig configuration, Options options)
    : configuration_(std::move(configuration)),
      clock_(options.transport.clock != nullptr ? options.transport.clock : &platform::systemClock()),
      started_(options.started.value_or(clock_->now())),
      transport_(configuration_.apiUrl, configuration_.apiKey, std::move(options.transport)),
      keyFromTool_(!options.hardwareUUID),
      hardwareUUID_(keyFromTool_ ? [] { return HardwareID::uuid(); } : std::move(options.hardwareUUID)) {}

ObserveClient ObserveClient::withDeadline(platform::TimePoint deadline) const {
    // A copy, so the original keeps its unbounded transport and key reader.
    ObserveClient bounded = *this;
    bounded.transport_ = transport_.withDeadline(deadline);
    if (keyFromTool_) {
        // The key is read just before the report that carries it is sent: a lingering tool gets
        // at most half the time left, so that report still goes out by the deadline.
        bounded.hardwareUUID_ = [clock = clock_, deadline] {
            // With 10 s left the tool gets 5 s, capped at HardwareID::kToolTimeout; past the
            // deadline, left is negative and clamps to zero.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock->now());
            return HardwareID::uuid(std::clamp(left / 2, std::chrono::milliseconds::zero(), HardwareID::kToolTimeout));
        };
    }
    return bounded;
}

std::optional<json::Value> ObserveClient::post(std::string_view path, const json::Value& body,
                                               std::string_view summary) const {
    return transport_.post(path, body, summary);
}

std::optional<std::string> ObserveClient::runPath(std::string_view runID, std::string_view endpoint) {
    // A rejected id never reaches the network; the caller gets nothing, just as for a failed
    // request.
    if (!platform::url::isSafePathSegment(runID)) return std::nullopt;
    return "/api/v1/observe/runs/" + std::string(runID) + "/" + std::string(endpoint) + "/";
}

std::optional<ObserveClient::DailyRunResult> ObserveClient::startDailyRun(std::string_view agentSlug,
                                                                          std::string_view agentType,
                                                                          std::string_view date) const {
    json::Value body = {{"agent_slug", agentSlug}, {"agent_type", agentType}};
    // An empty date leaves the key out of the body.
    if (!date.empty()) body["date"] = date;
    const auto reply = post("/api/v1/observe/runs/daily/", body, "");
    if (!reply) return std::nullopt;
    // Missing reply members become empty strings and created false, so a reply without run_id
    // still counts as a result.
    return DailyRunResult{text(*reply, "run_id"), text(*reply, "workflow_id"), text(*reply, "started_at"),
                          text(*reply, "date"), json::getBool(*reply, "created").value_or(false)};
}

std::optional<ObserveClient::StartRunResult> ObserveClient::startRun(
    std::string_view agentName, std::string_view workflowName, const json::Value& inputs, const json::Value& metadata,
    std::string_view sessionID, std::string_view agentSlug) const {
    json::Value body = {
        {"agent_name", agentName}, {"workflow_name", workflowName}, {"inputs", inputs}, {"metadata", metadata}};
    if (!sessionID.empty()) body["session_id"] = sessionID;
    // The configured slug stands in when the caller passes none; when both are empty the key is
    // left out.
    const std::string_view slug = agentSlug.empty() ? std::string_view(configuration_.agentSlug) : agentSlug;
    if (!slug.empty()) body["agent_slug"] = slug;
    const auto reply = post("/api/v1/observe/runs/start/", body, "");
    if (!reply) return std::nullopt;
    return StartRunResult{text(*reply, "run_id"), text(*reply, "workflow_id"), text(*reply, "started_at")};
}

std::optional<ObserveClient::PolicyCheckResult> ObserveClient::checkPolicy(
    std::string_view agentName, std::string_view workflowName, std::string_view agentID,
    const std::optional<json::Value>& inputs, std::string_view userID, std::string_view userGroup) const {
    json::Value body = {{"agent_name", agentName}, {"workflow_name", workflowName}, {"agent_id", agentID}};
    // Inputs are sent only as a non-empty object; null, arrays and {} leave the key out.
    if (inputs && inputs->is_object() && !inputs->empty()) body["inputs"] = *inputs;
    if (!userID.empty()) body["user_id"] = userID;
    if (!userGroup.empty()) body["user_group"] = userGroup;
    const auto reply = post("/api/v1/observe/policy-check/", body, "");
    if (!reply) return std::nullopt;

    PolicyCheckResult result;
    // A reply without an action string is read as allow.
    result.action = text(*reply, "action", "allow");
    result.reason = text(*reply, "reason");
    if (const auto* metadata = json::getObject(*reply, "metadata")) result.metadata = *metadata;
    // Taken only as a whole: an array holding anything but objects counts as absent.
    if (const auto* evaluations = json::getArray(*reply, "evaluations");
        evaluations && std::all_of(evaluations->begin(), evaluations->end(),
                                   [](const json::Value& item) { return item.is_object(); })) {
        result.evaluations.assign(evaluations->begin(), evaluations->end());
    }
    return result;
}

std::optional<json::Value> ObserveClient::recordSteps(std::string_view runID,
                                                      const std::vector<ObserveStep>& steps) const {
    return recordList(runID, "steps", "steps", toArray(steps), "step");
}

std::optional<json::Value> ObserveClient::recordLLMCalls(std::string_view runID,
                                                         const std::vector<ObserveLLMCall>& calls) const {
    return recordList(runID, "llm-calls", "calls", toArray(calls), "call");
}

std::optional<json::Value> ObserveClient::recordList(std::string_view runID, std::string_view endpoint,
                                                     const char* listKey, json::Value list,
                                                     std::string_view noun) const {
    // An empty list sends nothing and returns nothing, which the caller cannot tell apart from a
    // failed request.
    if (list.empty()) return std::nullopt;
    const auto path = runPath(runID, endpoint);
    if (!path) return std::nullopt;
    // Counted before the move on the next line empties list.
    const size_t count = list.size();
    // The device key is read on every report, so under withDeadline the tool is given the time
    // left at this moment.
    const json::Value body = {{listKey, std::move(list)}, {"hardware_uuid", hardwareUUID_()}};
    return post(*path, body, countSummary(count, noun));
}

std::optional<ObserveClient::CompleteRunResult> ObserveClient::completeRun(
    std::string_view runID, const json::Value& result, std::string_view status, std::string_view error,
    const std::vector<json::Value>& steps) const {
    const auto path = runPath(runID, "complete");
    if (!path) return std::nullopt;
    const json::Value body = {{"result", result}, {"status", status}, {"error", error}, {"steps", steps}};
    const auto reply = post(*path, body, "");
    if (!reply) return std::nullopt;

    const json::Value* found = json::getObject(*reply, "governance");
    // A missing governance object reads as allow with no reason and zero retries.
    const json::Value governance = found != nullptr ? *found : json::Value::object();
    CompleteRunResult out;
    // A reply without run_id echoes the id that was requested.
    out.runId = text(*reply, "run_id", std::string(runID));
    out.action = text(governance, "action", "allow");
    out.reason = text(governance, "reason");
    out.retryFeedback = text(governance, "retry_feedback");
    out.maxRetries = json::getInt(governance, "max_retries").value_or(0);
    return out;
}

}  // namespace tervix
