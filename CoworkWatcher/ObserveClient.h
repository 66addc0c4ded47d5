#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Http/HttpTransport.h"
#include "Platform/Json/Json.h"
#include "Shared/ObserveTransport.h"

namespace tervix::coworkwatcher {

struct ObserveClientOptions {
    // Request time-out 30 s, three attempts, back-off from 1 s; this client's error lines
    // unless a logger is given.
    ObserveTransportOptions transport;
    std::chrono::milliseconds heartbeatTimeout{10000};
    std::chrono::milliseconds heartbeatWait{15000};
    std::function<std::string()> hardwareUUID;  // HardwareID::uuid when empty
    std::function<std::string()> machineID;     // the localized host name when empty
};

// The watcher's client of the observe API: retried JSON POSTs with an activity-log entry per
// attempt, and a single-shot heartbeat that writes no line. Calls block; none throws.
class ObserveClient {
public:
    struct StartRunResult {
        std::string runID;
        std::string workflowID;
        std::string startedAt;
        bool operator==(const StartRunResult&) const = default;
    };
    struct DailyRunResult {
        std::string runID;
        std::string workflowID;
        std::string startedAt;
        std::string date;
        bool created = false;
        bool operator==(const DailyRunResult&) const = default;
    };

    // How a step post ended. `refusedStatus` is set only for a 4xx that sending again cannot
    // change; a refused key, a time-out or a rate limit is a failure, retried like a 5xx.
    struct StepDelivery {
        bool recorded = false;
        int refusedStatus = 0;
    };

    using Options = ObserveClientOptions;
    ObserveClient(std::string apiUrl, std::string apiKey, Options options = {});

    // True when the control plane took it; a failed or unanswered request is false.
    [[nodiscard]] bool heartbeat(std::string_view agentSlug) const;
    [[nodiscard]] std::optional<DailyRunResult> startDailyRun(std::string_view agentSlug,
                                                              std::string_view agentType) const;
    [[nodiscard]] std::optional<StartRunResult> startRun(std::string_view agentName, std::string_view workflowName,
                                                         const platform::json::Value& inputs,
                                                         const platform::json::Value& metadata,
                                                         std::string_view sessionID, std::string_view agentSlug) const;
    // True for an empty list (nothing is sent) or when the post succeeded.
    [[nodiscard]] bool recordSteps(std::string_view runID, const std::vector<platform::json::Value>& steps) const;
    [[nodiscard]] StepDelivery deliverSteps(std::string_view runID,
                                            const std::vector<platform::json::Value>& steps) const;
    [[nodiscard]] bool recordLLMCalls(std::string_view runID, const std::vector<platform::json::Value>& calls) const;
    [[nodiscard]] bool completeRun(std::string_view runID, std::string_view status,
                                   const platform::json::Value& result) const;

    // The device key this client sends, so step outputs carry the same one.
    [[nodiscard]] std::string hardwareUUID() const { return options_.hardwareUUID(); }

    // The common retried POST: the reply object, or nothing.
    [[nodiscard]] std::optional<platform::json::Value> post(std::string_view path, const platform::json::Value& body,
                                                            std::string_view summary) const;

private:
    [[nodiscard]] ObserveTransport::Outcome recordList(std::string_view runID, std::string_view endpoint,
                                                       const char* listKey,
                                                       const std::vector<platform::json::Value>& list,
                                                       std::string_view noun) const;

    std::string apiUrl_;
    std::string apiKey_;
    Options options_;
    ObserveTransport transport_;
};

}  // namespace tervix::coworkwatcher
