#include <charconv>
#include <cmath>
#include <limits>

#include "Hook/Transcripts/Transcript.h"
#include "Platform/Text/Characters.h"
#include "Platform/Text/Trim.h"

namespace tervix::Transcript {
namespace {

using platform::json::Value;
using platform::text::kWhitespaceAndLineBreaks;
using platform::text::prefixCharacters;
using platform::text::trimmed;

constexpr std::size_t kToolResultCharacters = 400;
constexpr std::size_t kPreviewCharacters = 2000;
constexpr std::string_view kEllipsis = "\u2026";

std::string_view stringOr(const Value& object, std::string_view key, std::string_view fallback) {
    const Value* value = platform::json::member(object, key);
    return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : fallback;
}

std::string toolResultText(std::string_view text) {
    return "[tool_result] " +
           std::string(prefixCharacters(trimmed(text, kWhitespaceAndLineBreaks), kToolResultCharacters));
}

// A tool result's own content: a text, or the first non-empty text block of a list.
std::string toolResultPart(const Value& block) {
    const Value* content = platform::json::member(block, "content");
    if (!content) return {};
    if (content->is_string()) {
        const std::string_view text = trimmed(content->get_ref<const std::string&>(), kWhitespaceAndLineBreaks);
        return text.empty() ? std::string() : toolResultText(text);
    }
    if (!content->is_array()) return {};
    for (const Value& element : *content) {
        if (!element.is_object() || stringOr(element, "type", "") != "text") continue;
        const std::string_view text = trimmed(stringOr(element, "text", ""), kWhitespaceAndLineBreaks);
        if (!text.empty()) return toolResultText(text);
    }
    return {};
}

std::string blockPart(const Value& block) {
    const std::string_view type = stringOr(block, "type", "");
    if (type == "text") return std::string(trimmed(stringOr(block, "text", ""), kWhitespaceAndLineBreaks));
    if (type == "tool_use") return "[tool_use:" + std::string(stringOr(block, "name", "tool")) + "]";
    if (type == "tool_result") return toolResultPart(block);
    return {};
}

std::int64_t intFromText(std::string_view text) {
    // An optional sign, then digits only: no blanks, exponent or fraction.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

std::string extractMessageText(const Value& message) {
    const Value* content = message.is_object() ? platform::json::member(message, "content") : nullptr;
    if (!content) return {};
    if (content->is_string())
        return std::string(trimmed(content->get_ref<const std::string&>(), kWhitespaceAndLineBreaks));
    if (!content->is_array()) return {};
    std::string joined;
    bool first = true;
    for (const Value& block : *content) {
        if (!block.is_object()) continue;
        std::string part = blockPart(block);
        if (part.empty()) continue;
        if (!first) joined += '\n';
        joined += part;
        first = false;
    }
    return std::string(trimmed(joined, kWhitespaceAndLineBreaks));
}

std::int64_t intFrom(const Value* value) {
    if (!value) return 0;
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<std::uint64_t>();
        return unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(unsignedValue)
                   : 0;
    }
    if (value->is_number_float()) {
        const double truncated = std::trunc(value->get<double>());
        // 2^63 is exact as a double; anything at or past it has no int64 form.
        constexpr double kLimit = 9223372036854775808.0;
        return truncated >= -kLimit && truncated < kLimit ? static_cast<std::int64_t>(truncated) : 0;
    }
    if (value->is_string()) return intFromText(value->get_ref<const std::string&>());
    return 0;
}

std::string previewCut(std::string_view text) {
    const std::string_view whole = prefixCharacters(text, kPreviewCharacters);
    if (whole.size() == text.size()) return std::string(text);
    return std::string(prefixCharacters(text, kPreviewCharacters - 1)) + std::string(kEllipsis);
}

}  // namespace tervix::Transcript
