#include "Hook/Transcripts/Transcript.h"

#include <limits>
#include <set>
#include <unordered_map>

#include "Hook/Transcripts/TranscriptTail.h"
#include "Platform/Text/Trim.h"
#include "Platform/Text/Utf8.h"

namespace tervix::Transcript {
namespace {

using platform::json::Value;

const Value kEmptyObject = Value::object();

const Value& objectOr(const Value& object, std::string_view key, const Value& fallback) {
    const Value* value = platform::json::getObject(object, key);
    return value ? *value : fallback;
}

const std::string* textMember(const Value& object, std::string_view key) {
    const Value* value = platform::json::member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The first of the texts that is present, else empty.
std::string firstText(std::initializer_list<const std::string*> candidates) {
    for (const std::string* candidate : candidates)
        if (candidate) return *candidate;
    return {};
}

// The camel-case count when non-zero, else the snake-case one.
std::int64_t count(const Value& usage, std::string_view camel, std::string_view snake) {
    const std::int64_t value = intFrom(platform::json::member(usage, camel));
    return value != 0 ? value : intFrom(platform::json::member(usage, snake));
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

class SummaryBuilder {
public:
    void takeLine(const Value& line) {
        const std::string* type = textMember(line, "type");
        if (!type) return;
        if (*type == "user") {
            std::string text = extractMessageText(objectOr(line, "message", kEmptyObject));
            if (!text.empty()) lastUserText_ = std::move(text);
        } else if (*type == "assistant") {
            takeAssistant(line);
        } else if (*type == "tool_use" || *type == "tool") {
            ++summary_.toolUses;
        }
    }

    TranscriptSummary finish(std::int64_t nextOffset) && {
        std::set<std::string> models;
        for (std::size_t i = 0; i < summary_.llmCalls.size(); ++i) {
            LlmCallData& call = summary_.llmCalls[i];
            call.responsePreview = previewCut(responseTexts_[i]);
            summary_.totalTokensIn = saturatingAdd(summary_.totalTokensIn, call.tokensIn);
            summary_.totalTokensOut = saturatingAdd(summary_.totalTokensOut, call.tokensOut);
            summary_.totalCost += call.cost;
            if (!call.model.empty()) models.insert(call.model);
        }
        summary_.turns = static_cast<std::int64_t>(summary_.llmCalls.size());
        summary_.modelsUsed.assign(models.begin(), models.end());
        summary_.nextOffset = nextOffset;
        return std::move(summary_);
    }

private:
    void takeAssistant(const Value& line) {
        const Value& message = objectOr(line, "message", kEmptyObject);
        const Value* usage = platform::json::getObject(line, "modelMetadata");
        if (!usage) usage = &objectOr(line, "usage", kEmptyObject);
        if (usage->empty()) usage = &objectOr(message, "usage", *usage);

        LlmCallData call;
        call.model = firstText({textMember(*usage, "model"), textMember(line, "model"), textMember(message, "model")});
        call.tokensIn = count(*usage, "inputTokens", "input_tokens");
        call.tokensOut = count(*usage, "outputTokens", "output_tokens");
        call.cacheReadTokens = count(*usage, "cacheReadInputTokens", "cache_read_input_tokens");
        call.cacheCreationTokens = count(*usage, "cacheCreationInputTokens", "cache_creation_input_tokens");
        if (call.model.empty() && call.tokensIn < 1 && call.tokensOut < 1) return;

        call.cost = estimateCost(call.model, call.tokensIn, call.tokensOut);
        call.messageID = firstText({textMember(message, "id"), textMember(line, "uuid")});
        call.promptPreview = previewCut(lastUserText_);
        call.timestamp = firstText({textMember(line, "timestamp")});
        add(std::move(call), extractMessageText(message));
    }

    // Claude Code writes one line per content block of a message, each repeating the message's
    // whole usage: the lines of one message id are one call, with the last line's usage and the
    // text of all its blocks.
    void add(LlmCallData call, std::string responseText) {
        if (!call.messageID.empty()) {
            const auto [found, inserted] = indexByMessage_.try_emplace(call.messageID, summary_.llmCalls.size());
            if (!inserted) {
                LlmCallData& earlier = summary_.llmCalls[found->second];
                call.promptPreview = std::move(earlier.promptPreview);
                earlier = std::move(call);
                std::string& text = responseTexts_[found->second];
                if (!text.empty() && !responseText.empty()) text += '\n';
                text += responseText;
                return;
            }
        }
        summary_.llmCalls.push_back(std::move(call));
        responseTexts_.push_back(std::move(responseText));
    }

    TranscriptSummary summary_;
    std::vector<std::string> responseTexts_;
    std::unordered_map<std::string, std::size_t> indexByMessage_;
    std::string lastUserText_;
};

// One line's JSON object, or nothing for a blank, undecodable or non-object line.
std::optional<Value> lineObject(std::string_view piece) {
    if (platform::text::trimmed(piece).empty() || !platform::text::isValidUtf8(piece)) return std::nullopt;
    return platform::json::parseObject(piece);
}

}  // namespace

const platform::Logger& logger() {
    static const platform::Logger instance("dev.tervix.setup", "hook.transcript");
    return instance;
}

TranscriptSummary parse(const std::string& path, std::int64_t startOffset) {
    const std::optional<TranscriptTail> tail = TranscriptTail::read(path, startOffset);
    if (!tail) return {};

    const std::string_view bytes = tail->bytes;
    SummaryBuilder builder;
    std::int64_t consumed = 0;  // bytes of `bytes` taken in
    bool dropPiece = tail->dropFirstPiece;
    for (std::size_t position = 0; position < bytes.size();) {
        const std::size_t lineFeed = bytes.find('\n', position);
        if (lineFeed == std::string_view::npos) {
            // A last piece without its line feed may still be being written: it counts, and is
            // consumed, only once it already holds a whole object.
            if (dropPiece) break;
            if (const auto line = lineObject(bytes.substr(position))) {
                builder.takeLine(*line);
                consumed = static_cast<std::int64_t>(bytes.size());
            }
            break;
        }
        if (!dropPiece) {
            if (const auto line = lineObject(bytes.substr(position, lineFeed - position))) builder.takeLine(*line);
        }
        dropPiece = false;
        position = lineFeed + 1;
        consumed = static_cast<std::int64_t>(position);
    }
    return std::move(builder).finish(tail->start + consumed);
}

void combine(TranscriptSummary& into, TranscriptSummary part) {
    into.llmCalls.insert(into.llmCalls.end(), std::make_move_iterator(part.llmCalls.begin()),
                         std::make_move_iterator(part.llmCalls.end()));
    into.totalTokensIn = saturatingAdd(into.totalTokensIn, part.totalTokensIn);
    into.totalTokensOut = saturatingAdd(into.totalTokensOut, part.totalTokensOut);
    into.totalCost += part.totalCost;
    into.turns = saturatingAdd(into.turns, part.turns);
    into.toolUses = saturatingAdd(into.toolUses, part.toolUses);
    std::set<std::string> models(into.modelsUsed.begin(), into.modelsUsed.end());
    models.insert(part.modelsUsed.begin(), part.modelsUsed.end());
    into.modelsUsed.assign(models.begin(), models.end());
}

}  // namespace tervix::Transcript
