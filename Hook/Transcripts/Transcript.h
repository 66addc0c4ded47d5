#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"

namespace tervix {

// One model call read from a Claude Code transcript.
struct LlmCallData {
    std::string model;
    std::int64_t tokensIn = 0;
    std::int64_t tokensOut = 0;
    std::int64_t cacheReadTokens = 0;
    std::int64_t cacheCreationTokens = 0;
    double cost = 0;  // US dollars
    std::string task = "claude_code_turn";
    std::string messageID;
    std::string promptPreview;
    std::string responsePreview;
    std::string timestamp;

    friend bool operator==(const LlmCallData&, const LlmCallData&) = default;
};

// The model calls and totals of one read of a transcript.
struct TranscriptSummary {
    std::vector<LlmCallData> llmCalls;
    std::int64_t totalTokensIn = 0;
    std::int64_t totalTokensOut = 0;
    double totalCost = 0;
    std::int64_t turns = 0;
    std::vector<std::string> modelsUsed;
    std::int64_t toolUses = 0;
    // Where the next read starts: just past the last whole line this read took in. Nothing when
    // the file could not be read, so the caller keeps its offset.
    std::optional<std::int64_t> nextOffset;

    friend bool operator==(const TranscriptSummary&, const TranscriptSummary&) = default;
};

namespace Transcript {

struct ModelCost {
    double input = 0;   // US dollars per million tokens
    double output = 0;  // US dollars per million tokens
};

// Looked up by the exact model name; anything else is priced as the fallback.
const std::map<std::string, ModelCost, std::less<>>& modelCosts();
inline constexpr ModelCost kFallbackCost{3.0, 15.0};

// Subsystem "dev.tervix.setup", category "hook.transcript".
const platform::Logger& logger();

// The calls and totals of the transcript part that begins at `startOffset` (bytes). Reads only
// from the offset on, never the part before it. Never fails: a problem gives the empty summary
// or skips a line.
TranscriptSummary parse(const std::string& path, std::int64_t startOffset);

// Adds the calls and totals of `part` (another file's read) to `into`; `into` keeps its offset.
void combine(TranscriptSummary& into, TranscriptSummary part);

double estimateCost(std::string_view model, std::int64_t tokensIn, std::int64_t tokensOut);

// The text of a message object: its string content, or its text, tool-use and tool-result
// blocks joined with line feeds.
std::string extractMessageText(const platform::json::Value& message);

// A count from a JSON integer, a number (truncated) or a whole decimal text; 0 for anything else
// or a value outside the signed 64-bit range.
std::int64_t intFrom(const platform::json::Value* value);

// A preview of at most 2000 user-perceived characters, the last one "…" when cut.
std::string previewCut(std::string_view text);

}  // namespace Transcript
}  // namespace tervix
