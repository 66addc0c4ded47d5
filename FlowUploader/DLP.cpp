#include "FlowUploader/DLP.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>

#include "Shared/Redaction.h"

namespace tervix::flowuploader::DLP {
namespace {

namespace json = platform::json;
using platform::MatchSteps;
using platform::RegexMatches;
using platform::RegexSearch;
using platform::RegexSubject;

RegexMatches scan(const Pattern& rule, const RegexSubject& text, std::int32_t timeLimit) {
    if (rule.matching == Matching::AtAddresses) return scanAddresses(rule.regex, text, timeLimit);
    RegexSearch search(rule.regex, text, MatchSteps{timeLimit});
    return search.findAll();
}

template <typename NextCodePoint>
bool luhnOver(NextCodePoint nextCodePoint) {
    std::vector<int> digits;
    for (UChar32 c = nextCodePoint(); c >= 0; c = nextCodePoint()) {
        if (u_isdigit(c) == 0) continue;
        digits.push_back(u_charDigitValue(c));
        if (digits.size() > 19) return false;
    }
    if (digits.size() < 13) return false;
    int sum = 0;
    bool doubled = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        int value = *it;
        if (doubled) {
            value *= 2;
            if (value > 9) value -= 9;
        }
        sum += value;
        doubled = !doubled;
    }
    return sum % 10 == 0;
}

bool luhnValidUtf16(std::u16string_view text) {
    std::size_t i = 0;
    return luhnOver([&]() -> UChar32 {
        if (i >= text.size()) return -1;
        UChar32 c = 0;
        U16_NEXT(text.data(), i, text.size(), c);
        return c;
    });
}

// The text a body is scanned as.
std::string textOf(const json::Value& value) {
    if (const auto* text = value.get_ptr<const std::string*>()) return *text;
    // Objects and lists as compact JSON; numbers, Booleans and null as their JSON text.
    return json::dumpCompactPlain(value);
}

}  // namespace

std::string placeholder(std::string_view name) {
    return redactionPlaceholder(name);
}

const std::vector<Pattern>& patterns() {
    static const std::vector<Pattern> compiled = [] {
        std::vector<Pattern> out;
        for (const Rule& rule : kRules) {
            if (auto regex = platform::Regex::compile(rule.stored))
                out.push_back({std::string(rule.name), std::move(*regex), rule.matching, rule.name == "credit_card"});
        }
        return out;
    }();
    return compiled;
}

TextRedaction redactText(std::string_view text) {
    // The limit follows the UTF-8 length, which bounds the UTF-16 one.
    return redactWith(patterns(), text, timeLimitFor(text.size()));
}

TextRedaction redactWith(std::span<const Pattern> rules, std::string_view text, std::int32_t timeLimit) {
    RegexSubject current(text);
    bool changed = false;
    TextRedaction out;
    for (const Pattern& rule : rules) {
        RegexMatches found = scan(rule, current, timeLimit);
        const std::string replacement = placeholder(rule.name);
        if (found.timedOut) {
            // Text a pattern could not finish reading leaves as its placeholder only.
            current = RegexSubject(replacement);
            changed = true;
            out.findings.push_back({{"type", rule.name}, {"count", 1}});
            continue;
        }
        if (rule.luhnChecked) {
            const std::u16string_view chars = current.utf16();
            std::erase_if(found.spans, [&](const platform::RegexSpan& span) {
                return !luhnValidUtf16(chars.substr(static_cast<std::size_t>(span.start),
                                                    static_cast<std::size_t>(span.end - span.start)));
            });
        }
        if (found.spans.empty()) continue;
        current = current.replacing(found.spans, replacement);
        changed = true;
        out.findings.push_back({{"type", rule.name}, {"count", static_cast<std::int64_t>(found.spans.size())}});
    }
    out.text = changed ? current.utf8() : std::string(text);
    return out;
}

Redaction redact(const json::Value* value) {
    Redaction out;
    if (value == nullptr) {
        out.value = json::Value::object();
        return out;
    }
    TextRedaction redacted = redactText(textOf(*value));
    out.findings = std::move(redacted.findings);
    auto parsed = json::parse(redacted.text);
    if (parsed && (parsed->is_object() || parsed->is_array())) {
        out.value = std::move(*parsed);
    } else {
        out.value = {{"raw", std::move(redacted.text)}};
    }
    return out;
}

json::Value merge(const json::Value& first, const json::Value& second) {
    std::map<std::string, std::int64_t> counts;
    for (const json::Value* list : {&first, &second}) {
        if (!list->is_array()) continue;
        for (const json::Value& finding : *list) {
            if (!finding.is_object()) continue;
            const auto type = json::getString(finding, "type");
            if (!type) continue;
            const json::Value* count = json::member(finding, "count");
            counts[*type] += count != nullptr && count->is_number_integer() ? json::asInt(*count).value_or(0) : 0;
        }
    }
    json::Value out = json::Value::array();
    for (const auto& [type, count] : counts)
        out.push_back({{"type", type}, {"count", count}});
    return out;
}

bool luhnValid(std::string_view candidate) {
    std::size_t i = 0;
    const auto length = static_cast<std::int32_t>(candidate.size());
    return luhnOver([&]() -> UChar32 {
        auto at = static_cast<std::int32_t>(i);
        if (at >= length) return -1;
        UChar32 c = 0;
        U8_NEXT(candidate.data(), at, length, c);
        i = static_cast<std::size_t>(at);
        return c < 0 ? 0xFFFD : c;
    });
}

}  // namespace tervix::flowuploader::DLP
