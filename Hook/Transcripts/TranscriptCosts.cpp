#include "Hook/Transcripts/Transcript.h"

namespace tervix::Transcript {

const std::map<std::string, ModelCost, std::less<>>& modelCosts() {
    static const std::map<std::string, ModelCost, std::less<>> table = {
        {"claude-opus-4-6", {15.0, 75.0}},
        {"claude-opus-4-6-20250924", {15.0, 75.0}},
        {"claude-sonnet-4-5-20250929", {3.0, 15.0}},
        {"claude-haiku-4-5-20251001", {0.8, 4.0}},
        {"opus", {15.0, 75.0}},
        {"sonnet", {3.0, 15.0}},
        {"haiku", {0.8, 4.0}},
    };
    return table;
}

double estimateCost(std::string_view model, std::int64_t tokensIn, std::int64_t tokensOut) {
    const auto& table = modelCosts();
    const auto found = table.find(model);
    const ModelCost price = found == table.end() ? kFallbackCost : found->second;
    return (price.output * static_cast<double>(tokensOut) + price.input * static_cast<double>(tokensIn)) / 1'000'000.0;
}

}  // namespace tervix::Transcript
