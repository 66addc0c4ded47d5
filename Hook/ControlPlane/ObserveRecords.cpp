/*
 * Serialises the hook's run records into the snake_case JSON members that observe request bodies
 * carry. Steps and model calls map every field. Spans leave out input_data and output_data when
 * they are unset, and include events only when there are any.
 */
#include "Hook/ControlPlane/ObserveRecords.h"

namespace tervix {

platform::json::Value ObserveStep::toJson() const {
    return {{"step_name", stepName}, {"position", position}, {"output", output}};
}

platform::json::Value ObserveLLMCall::toJson() const {
    return {{"model", model},
            {"tokens_in", tokensIn},
            {"tokens_out", tokensOut},
            {"cost", cost},
            {"task", task},
            {"prompt_preview", promptPreview},
            {"response_preview", responsePreview},
            {"timestamp", timestamp}};
}

platform::json::Value ObserveSpan::toJson() const {
    platform::json::Value span = {{"name", name},        {"kind", kind},
                                  {"status", status},    {"start_time", startTime},
                                  {"end_time", endTime}, {"attributes", attributes}};
    if (inputData) span["input_data"] = *inputData;
    if (outputData) span["output_data"] = *outputData;
    if (!events.empty()) {
        // Assigning the array first creates the member; each event is then appended to it through
        // the reference.
        auto& list = span["events"] = platform::json::Value::array();
        for (const auto& event : events)
            list.push_back({{"name", event.name}, {"message", event.message}});
    }
    return span;
}

}  // namespace tervix
