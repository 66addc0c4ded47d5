#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Json/Json.h"

// The records the hook reports inside observe request bodies.
namespace tervix {

// One step of a run.
struct ObserveStep {
    std::string stepName;
    std::int64_t position = 0;
    platform::json::Value output = platform::json::Value::object();

    [[nodiscard]] platform::json::Value toJson() const;
};

// One model call.
struct ObserveLLMCall {
    std::string model;
    std::int64_t tokensIn = 0;
    std::int64_t tokensOut = 0;
    double cost = 0;  // US dollars
    std::string task;
    std::string promptPreview;
    std::string responsePreview;
    std::string timestamp;

    [[nodiscard]] platform::json::Value toJson() const;
};

struct ObserveSpanEvent {
    std::string name;
    std::string message;
};

// One span of a run: "tool", "agent" or "custom"; status "ok" or "error".
struct ObserveSpan {
    std::string name;
    std::string kind;
    std::string status;
    std::string startTime;
    std::string endTime;
    std::map<std::string, std::string> attributes;
    std::optional<std::string> inputData;   // tool spans
    std::optional<std::string> outputData;  // tool spans
    std::vector<ObserveSpanEvent> events;   // a failed tool's span; the key is left out when empty

    [[nodiscard]] platform::json::Value toJson() const;
};

}  // namespace tervix
