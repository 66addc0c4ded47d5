#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Hook/ControlPlane/ObserveRecords.h"
#include "Hook/ControlPlane/TervixHookConfig.h"
#include "Platform/Json/Json.h"
#include "Platform/Time/Clock.h"
#include "Shared/ObserveTransport.h"

namespace tervix {

// The hook's client of the observe API. Every operation is one retried JSON POST with an
// activity-log entry per attempt, and returns its result or nothing; it never fails loudly.
class ObserveClient {
public:
    struct DailyRunResult {
        std::string runId;
        std::string workflowId;
        std::string startedAt;
        std::string date;
        bool created = false;
    };
    struct StartRunResult {
        std::string runId;
        std::string workflowId;
        std::string startedAt;
    };
    struct PolicyCheckResult {
        std::string action = "allow";
        std::string reason;
        platform::json::Value metadata = platform::json::Value::object();
        std::vector<platform::json::Value> evaluations;
    };
    struct CompleteRunResult {
        std::string runId;
        std::string action = "allow";
        std::string reason;
        std::string retryFeedback;
        std::int64_t maxRetries = 0;
    };

    struct Options {
        // Request time-out 30 s, three attempts, back-off from 1 s: the transport's defaults.
        ObserveTransportOptions transport;
        std::function<std::string()> hardwareUUID;  // HardwareID::uuid when empty
        // When the hook run began; the client's construction when absent.
        std::optional<platform::TimePoint> started;
    };

    explicit ObserveClient(TervixHookConfig configuration, Options options = {});

    [[nodiscard]] std::optional<DailyRunResult> startDailyRun(std::string_view agentSlug, std::string_view agentType,
                                                              std::string_view date) const;
    [[nodiscard]] std::optional<StartRunResult> startRun(std::string_view agentName, std::string_view workflowName,
                                                         const platform::json::Value& inputs,
                                                         const platform::json::Value& metadata,
                                                         std::string_view sessionID, std::string_view agentSlug) const;
    [[nodiscard]] std::optional<PolicyCheckResult> checkPolicy(std::string_view agentName,
                                                               std::string_view workflowName, std::string_view agentID,
                                                               const std::optional<platform::json::Value>& inputs,
                                                               std::string_view userID,
                                                               std::string_view userGroup) const;
    [[nodiscard]] std::optional<platform::json::Value> recordSteps(std::string_view runID,
                                                                   const std::vector<ObserveStep>& steps) const;
    [[nodiscard]] std::optional<platform::json::Value> recordLLMCalls(std::string_view runID,
                                                                      const std::vector<ObserveLLMCall>& calls) const;
    [[nodiscard]] std::optional<CompleteRunResult> completeRun(std::string_view runID,
                                                               const platform::json::Value& result,
                                                               std::string_view status, std::string_view error,
                                                               const std::vector<platform::json::Value>& steps) const;

    // The one road of every request; spans are posted through it directly.
    [[nodiscard]] std::optional<platform::json::Value> post(std::string_view path, const platform::json::Value& body,
                                                            std::string_view summary) const;

    // "/api/v1/observe/runs/<run id>/<endpoint>/", or nothing for a run id that would address
    // another endpoint (path or query syntax, "." or "..", empty).
    [[nodiscard]] static std::optional<std::string> runPath(std::string_view runID, std::string_view endpoint);

    [[nodiscard]] const TervixHookConfig& configuration() const { return configuration_; }
    // The clock and device key the reports of this run use, so tests can fix both.
    [[nodiscard]] platform::Clock& clock() const { return *clock_; }
    [[nodiscard]] std::string hardwareUUID() const { return hardwareUUID_(); }
    [[nodiscard]] platform::TimePoint started() const { return started_; }

    // The same client, every call of it ending by `deadline` (no attempt, wait or back-off past
    // it), the registry tool that reads the device key included.
    [[nodiscard]] ObserveClient withDeadline(platform::TimePoint deadline) const;

private:
    // Steps and model calls: nothing for an empty list, else the list with the device key.
    [[nodiscard]] std::optional<platform::json::Value> recordList(std::string_view runID, std::string_view endpoint,
                                                                  const char* listKey, platform::json::Value list,
                                                                  std::string_view noun) const;

    TervixHookConfig configuration_;
    platform::Clock* clock_;
    platform::TimePoint started_;
    ObserveTransport transport_;
    bool keyFromTool_;  // the device key is the registry tool's, not one given in the options
    std::function<std::string()> hardwareUUID_;
};

}  // namespace tervix
