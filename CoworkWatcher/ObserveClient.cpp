#include "CoworkWatcher/ObserveClient.h"

#include "Platform/Host/Host.h"
#include "Platform/Log/Log.h"
#include "Platform/Url/Url.h"
#include "Shared/HardwareID.h"

namespace tervix::coworkwatcher {
namespace {

namespace json = platform::json;

const platform::Logger& clientLog() {
    static const platform::Logger log("dev.tervix.setup", "cowork-watcher.client");
    return log;
}

std::string text(const json::Value& object, std::string_view key) {
    return json::getString(object, key).value_or("");
}

// "1 step", "3 steps".
std::string countSummary(size_t count, std::string_view noun) {
    std::string out = std::to_string(count) + " " + std::string(noun);
    if (count != 1) out += "s";
    return out;
}

// Identifiers from replies and configuration go into the path as they are; one holding path or
// query syntax would send the key and body to another endpoint, so it makes no URL at all.
std::optional<std::string> pathWith(std::string_view prefix, std::string_view id, std::string_view suffix) {
    if (!platform::url::isSafePathSegment(id)) return std::nullopt;
    return std::string(prefix) + std::string(id) + std::string(suffix);
}

std::optional<std::string> runPath(std::string_view runID, std::string_view endpoint) {
    return pathWith("/api/v1/observe/runs/", runID, "/" + std::string(endpoint) + "/");
}

ObserveTransportOptions withFailureLog(ObserveTransportOptions options) {
    if (options.failureLog.logger == nullptr) {
        options.failureLog = {&clientLog(), "4xx %ld on %{public}s — non-retryable",
                              "transport failure after %ld attempts: %{public}s"};
    }
    return options;
}

}  // namespace

ObserveClient::ObserveClient(std::string apiUrl, std::string apiKey, Options options)
    : apiUrl_(std::move(apiUrl)),
      apiKey_(std::move(apiKey)),
      options_(std::move(options)),
      transport_(apiUrl_, apiKey_, withFailureLog(options_.transport)) {
    if (!options_.hardwareUUID) options_.hardwareUUID = [] { return HardwareID::uuid(); };
    if (!options_.machineID) options_.machineID = [] { return platform::host::localizedName(); };
}

std::optional<json::Value> ObserveClient::post(std::string_view path, const json::Value& body,
                                               std::string_view summary) const {
    return transport_.post(path, body, summary);
}

bool ObserveClient::heartbeat(std::string_view agentSlug) const {
    const auto path = pathWith("/api/v1/observe/agents/", agentSlug, "/heartbeat/");
    if (!path) return false;
    const auto url = ObserveTransport::endpointUrl(apiUrl_, *path);
    if (!url) return false;

    platform::HttpRequest request;
    request.method = platform::HttpMethod::Post;
    request.url = *url;
    request.headers = {{"X-Tvx-Key", apiKey_}, {"Content-Type", "application/json"}};
    request.body = json::dumpCompactPlain({{"source", "watcher"}, {"machine_id", options_.machineID()}});
    request.timeout = options_.heartbeatTimeout;
    request.deadline = options_.heartbeatWait;
    platform::HttpTransport& http =
        options_.transport.http != nullptr ? *options_.transport.http : platform::defaultHttpTransport();
    const auto response = http.send(request);
    // A request that never reached the control plane is no heartbeat, whatever the cause.
    return response.completed() && response.status < 400;
}

std::optional<ObserveClient::DailyRunResult> ObserveClient::startDailyRun(std::string_view agentSlug,
                                                                          std::string_view agentType) const {
    const auto reply = post("/api/v1/observe/runs/daily/", {{"agent_slug", agentSlug}, {"agent_type", agentType}}, "");
    if (!reply) return std::nullopt;
    return DailyRunResult{text(*reply, "run_id"), text(*reply, "workflow_id"), text(*reply, "started_at"),
                          text(*reply, "date"), json::getBool(*reply, "created").value_or(false)};
}

std::optional<ObserveClient::StartRunResult> ObserveClient::startRun(
    std::string_view agentName, std::string_view workflowName, const json::Value& inputs, const json::Value& metadata,
    std::string_view sessionID, std::string_view agentSlug) const {
    json::Value body = {
        {"agent_name", agentName}, {"workflow_name", workflowName}, {"inputs", inputs}, {"metadata", metadata}};
    if (!sessionID.empty()) body["session_id"] = sessionID;
    if (!agentSlug.empty()) body["agent_slug"] = agentSlug;
    const auto reply = post("/api/v1/observe/runs/start/", body, "");
    if (!reply) return std::nullopt;
    return StartRunResult{text(*reply, "run_id"), text(*reply, "workflow_id"), text(*reply, "started_at")};
}

bool ObserveClient::recordSteps(std::string_view runID, const std::vector<json::Value>& steps) const {
    return deliverSteps(runID, steps).recorded;
}

ObserveClient::StepDelivery ObserveClient::deliverSteps(std::string_view runID,
                                                        const std::vector<json::Value>& steps) const {
    const auto outcome = recordList(runID, "steps", "steps", steps, "step");
    const int status = outcome.refusedStatus;
    // A key, a time-out or a rate limit can change on the server's side; the step itself cannot.
    const bool forGood = status != 0 && status != 401 && status != 403 && status != 408 && status != 429;
    return {outcome.reply.has_value(), forGood ? status : 0};
}

bool ObserveClient::recordLLMCalls(std::string_view runID, const std::vector<json::Value>& calls) const {
    return recordList(runID, "llm-calls", "calls", calls, "call").reply.has_value();
}

ObserveTransport::Outcome ObserveClient::recordList(std::string_view runID, std::string_view endpoint,
                                                    const char* listKey, const std::vector<json::Value>& list,
                                                    std::string_view noun) const {
    if (list.empty()) return {json::Value::object()};
    const auto path = runPath(runID, endpoint);
    if (!path) return {};
    const json::Value body = {{listKey, list}, {"hardware_uuid", options_.hardwareUUID()}};
    return transport_.postForOutcome(*path, body, countSummary(list.size(), noun));
}

bool ObserveClient::completeRun(std::string_view runID, std::string_view status, const json::Value& result) const {
    const auto path = runPath(runID, "complete");
    if (!path) return false;
    const json::Value body = {{"result", result}, {"status", status}, {"error", ""}, {"steps", json::Value::array()}};
    return post(*path, body, "").has_value();
}

}  // namespace tervix::coworkwatcher
