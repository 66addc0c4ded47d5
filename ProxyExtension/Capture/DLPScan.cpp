#include "ProxyExtension/Capture/DLPScan.h"

#include <optional>
#include <string_view>

#include "Platform/Regex/AnchoredScan.h"
#include "Shared/Redaction.h"

namespace tervix::DLP::detail {
namespace {

using platform::MatchResult;
using platform::MatchSteps;
using platform::Regex;
using platform::RegexMatches;
using platform::RegexSearch;
using platform::RegexSubject;

RegexMatches scanWholeText(const Regex& pattern, const RegexSubject& text, std::int32_t timeLimit) {
    RegexSearch search(pattern, text, MatchSteps{timeLimit});
    return search.findAll();
}

bool isRunChar(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
}

const Regex* wordBoundary() {
    static const std::optional<Regex> compiled = Regex::compile(R"(\b)");
    return compiled ? &*compiled : nullptr;
}

// The secret rule needs 24 run characters, so shorter runs are never tried.
constexpr std::int32_t kShortestSecret = 24;

// The regions below end at the run, while \b and look-arounds see the text beyond it, so a
// boundary or digit next to the run counts exactly as in a search of the whole text.
RegexMatches scanRuns(const Regex& pattern, const RegexSubject& text, std::int32_t timeLimit) {
    RegexMatches out;
    const Regex* boundaryPattern = wordBoundary();
    if (!boundaryPattern) return out;
    RegexSearch boundary(*boundaryPattern, text, MatchSteps{timeLimit});
    RegexSearch matcher(pattern, text, MatchSteps{timeLimit});
    const char16_t* chars = text.utf16().data();
    const auto length = static_cast<std::int32_t>(text.utf16().size());
    std::int32_t i = 0;
    while (i < length) {
        if (!isRunChar(chars[i])) {
            ++i;
            continue;
        }
        const std::int32_t runStart = i;
        while (i < length && isRunChar(chars[i]))
            ++i;
        const std::int32_t runEnd = i;
        if (runEnd - runStart < kShortestSecret) continue;

        const MatchResult hasBoundary = boundary.findWithin(runStart, runEnd);
        if (hasBoundary == MatchResult::TimedOut) return {{}, true};
        if (hasBoundary != MatchResult::Match) continue;
        const std::int32_t first = boundary.start();
        if (runEnd - first < kShortestSecret) continue;

        const MatchResult matched = matcher.matchWithin(first, runEnd);
        if (matched == MatchResult::TimedOut) return {{}, true};
        if (matched == MatchResult::Match) out.spans.push_back({matcher.start(), matcher.end()});
    }
    return out;
}

bool isAsciiDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

bool isAsciiWordChar(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || isAsciiDigit(c) || c == u'_';
}

// A number can only begin at a digit with no word character of ASCII before it: \b needs a
// non-word character there, and ASCII letters, digits and "_" are word characters.
inline bool digitAfterBoundary(const char16_t* chars, std::int32_t length, std::int32_t i) {
    const char16_t c = chars[i];
    if (c < 0x80
            ? !isAsciiDigit(c)
            : !platform::startsDigit(std::u16string_view(chars, static_cast<size_t>(length)), static_cast<size_t>(i)))
        return false;
    return i == 0 || !isAsciiWordChar(chars[i - 1]);
}

// Whether 13 ASCII digits, apart only by blanks and hyphens, follow `i`. Anything outside
// ASCII answers yes, leaving it to the engine, which knows every script's digits.
bool mayStartCardNumber(const char16_t* chars, std::int32_t length, std::int32_t i) {
    int digits = 0;
    for (std::int32_t j = i; j < length && digits < 13; ++j) {
        const char16_t c = chars[j];
        if (c >= 0x80) return true;
        if (isAsciiDigit(c)) {
            ++digits;
        } else if (c != u' ' && c != u'-') {
            return false;
        }
    }
    return digits >= 13;
}

// Whether "ddd-dd-dddd" follows `i`, with the same leave for what is outside ASCII.
bool mayStartSsn(const char16_t* chars, std::int32_t length, std::int32_t i) {
    static constexpr std::u16string_view kShape = u"ddd-dd-dddd";
    if (length - i < static_cast<std::int32_t>(kShape.size())) return true;
    for (size_t k = 0; k < kShape.size(); ++k) {
        const char16_t c = chars[i + static_cast<std::int32_t>(k)];
        if (c >= 0x80) return true;
        if (kShape[k] == u'-' ? c != u'-' : !isAsciiDigit(c)) return false;
    }
    return true;
}

char16_t asciiLower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

// "bearer" in any case: no character outside ASCII folds to one of its letters.
inline bool startsBearer(const char16_t* chars, std::int32_t length, std::int32_t i) {
    static constexpr std::u16string_view kWord = u"bearer";
    if ((chars[i] | 0x20) != u'b' || length - i < static_cast<std::int32_t>(kWord.size())) return false;
    for (size_t k = 0; k < kWord.size(); ++k) {
        if (asciiLower(chars[i + static_cast<std::int32_t>(k)]) != kWord[k]) return false;
    }
    return true;
}

inline bool startsKeyPrefix(const char16_t* chars, std::int32_t length, std::int32_t i) {
    if (i + 2 >= length || chars[i + 1] != u'k') return false;
    const char16_t c = chars[i];
    return (c == u's' || c == u'p' || c == u'r') && (chars[i + 2] == u'-' || chars[i + 2] == u'_');
}

template <typename Accepts>
RegexMatches scanWhere(const Regex& pattern, const RegexSubject& text, std::int32_t timeLimit, Accepts accepts) {
    const char16_t* chars = text.utf16().data();
    const auto length = static_cast<std::int32_t>(text.utf16().size());
    return platform::findAllAt(pattern, text, timeLimit, [&](std::int32_t at, std::int32_t) {
        while (at < length && !accepts(chars, length, at))
            ++at;
        return at;
    });
}

}  // namespace

RegexMatches scan(const Pattern& rule, const RegexSubject& text, std::int32_t timeLimit) {
    const Regex& pattern = rule.regex;
    switch (rule.matching) {
        case Matching::WholeText:
            return scanWholeText(pattern, text, timeLimit);
        case Matching::PerRun:
            return scanRuns(pattern, text, timeLimit);
        case Matching::AtAddresses:
            return scanAddresses(pattern, text, timeLimit);
        case Matching::AtKeyPrefixes:
            return scanWhere(pattern, text, timeLimit, [](const char16_t* chars, std::int32_t length, std::int32_t i) {
                return startsKeyPrefix(chars, length, i);
            });
        case Matching::AtBearerWords:
            return scanWhere(pattern, text, timeLimit, [](const char16_t* chars, std::int32_t length, std::int32_t i) {
                return startsBearer(chars, length, i);
            });
        case Matching::AtCardNumbers:
            return scanWhere(pattern, text, timeLimit, [](const char16_t* chars, std::int32_t length, std::int32_t i) {
                return digitAfterBoundary(chars, length, i) && mayStartCardNumber(chars, length, i);
            });
        case Matching::AtSsnShapes:
            return scanWhere(pattern, text, timeLimit, [](const char16_t* chars, std::int32_t length, std::int32_t i) {
                return digitAfterBoundary(chars, length, i) && mayStartSsn(chars, length, i);
            });
    }
    return scanWholeText(pattern, text, timeLimit);
}

}  // namespace tervix::DLP::detail
