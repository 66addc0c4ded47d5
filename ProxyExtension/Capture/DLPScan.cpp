#include "ProxyExtension/Capture/DLPScan.h"

#include <memory>
#include <optional>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

namespace tervix::DLP::detail {
namespace {

using Matcher = std::unique_ptr<icu::RegexMatcher>;

bool isLimitError(UErrorCode status) {
    return status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW || status == U_REGEX_STOPPED_BY_CALLER;
}

Matcher makeMatcher(const icu::RegexPattern& pattern, const icu::UnicodeString& text, std::int32_t timeLimit) {
    UErrorCode status = U_ZERO_ERROR;
    Matcher matcher(pattern.matcher(text, status));
    if (U_FAILURE(status)) return nullptr;
    matcher->setTimeLimit(timeLimit, status);
    return matcher;
}

Scan scanWholeText(const icu::RegexPattern& pattern, const icu::UnicodeString& text, std::int32_t timeLimit) {
    Scan out;
    Matcher matcher = makeMatcher(pattern, text, timeLimit);
    if (!matcher) return out;
    UErrorCode status = U_ZERO_ERROR;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const std::int32_t start = matcher->start(status);
        const std::int32_t end = matcher->end(status);
        out.spans.push_back({start, end});
    }
    out.timedOut = isLimitError(status);
    return out;
}

bool isRunChar(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
}

// Limits the matcher to [start, end) while letting look-arounds and \b see the text beyond,
// so a boundary or digit next to the run counts exactly as in a search of the whole text.
bool setRegion(icu::RegexMatcher& matcher, std::int32_t start, std::int32_t end) {
    UErrorCode status = U_ZERO_ERROR;
    matcher.region(start, end, status);
    matcher.useTransparentBounds(true);
    return U_SUCCESS(status);
}

const icu::RegexPattern* wordBoundary() {
    static const std::optional<platform::Regex> compiled = platform::Regex::compile(R"(\b)");
    return compiled ? &compiled->pattern() : nullptr;
}

// The secret rule needs 24 run characters, so shorter runs are never tried.
constexpr std::int32_t kShortestSecret = 24;

Scan scanRuns(const icu::RegexPattern& pattern, const icu::UnicodeString& text, std::int32_t timeLimit) {
    Scan out;
    const icu::RegexPattern* boundaryPattern = wordBoundary();
    if (!boundaryPattern) return out;
    Matcher boundary = makeMatcher(*boundaryPattern, text, timeLimit);
    Matcher matcher = makeMatcher(pattern, text, timeLimit);
    if (!boundary || !matcher) return out;
    const char16_t* chars = text.getBuffer();
    const std::int32_t length = text.length();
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

        UErrorCode status = U_ZERO_ERROR;
        if (!setRegion(*boundary, runStart, runEnd)) continue;
        const bool hasBoundary = boundary->find(status);
        if (isLimitError(status)) return {{}, true};
        if (!hasBoundary || U_FAILURE(status)) continue;
        const std::int32_t first = boundary->start(status);
        if (runEnd - first < kShortestSecret || !setRegion(*matcher, first, runEnd)) continue;

        const bool matched = matcher->lookingAt(status);
        if (isLimitError(status)) return {{}, true};
        if (matched && U_SUCCESS(status)) out.spans.push_back({matcher->start(status), matcher->end(status)});
    }
    return out;
}

// Anchored tries at the places `next` names, each seeing the whole text around it (so \b and
// look-arounds answer as in a search), skipping what an earlier match covered. `next(at,
// lastEnd)` answers the first place at or after `at` where a match could begin, or the
// text's length. A match the search would find begins at one of those places, so the tries
// find the same matches in the same order.
template <typename Next>
Scan scanAt(const icu::RegexPattern& pattern, const icu::UnicodeString& text, std::int32_t timeLimit, Next next) {
    Scan out;
    Matcher matcher = makeMatcher(pattern, text, timeLimit);
    if (!matcher) return out;
    const std::int32_t length = text.length();
    std::int32_t lastEnd = 0;
    for (std::int32_t at = next(0, lastEnd); at < length; at = next(at, lastEnd)) {
        UErrorCode status = U_ZERO_ERROR;
        if (!setRegion(*matcher, at, length)) return out;
        const bool matched = matcher->lookingAt(status);
        if (isLimitError(status)) return {{}, true};
        if (matched && U_SUCCESS(status) && matcher->end(status) > at) {
            lastEnd = matcher->end(status);
            out.spans.push_back({at, lastEnd});
            at = lastEnd;
        } else {
            ++at;
        }
    }
    return out;
}

bool isAsciiDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

bool isAsciiWordChar(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || isAsciiDigit(c) || c == u'_';
}

bool isLocalPartChar(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || isAsciiDigit(c) || c == u'.' || c == u'_' ||
           c == u'%' || c == u'+' || c == u'-';
}

// A code point that \d matches (any decimal digit) starts at `i`; a trailing surrogate never does.
bool startsWideDigit(const char16_t* chars, std::int32_t length, std::int32_t i) {
    const char16_t c = chars[i];
    if (U16_IS_TRAIL(c) && i > 0 && U16_IS_LEAD(chars[i - 1])) return false;
    UChar32 cp = 0;
    std::int32_t at = i;
    U16_NEXT(chars, at, length, cp);
    return u_isdigit(cp) != 0;
}

// A number can only begin at a digit with no word character of ASCII before it: \b needs a
// non-word character there, and ASCII letters, digits and "_" are word characters.
inline bool digitAfterBoundary(const char16_t* chars, std::int32_t length, std::int32_t i) {
    const char16_t c = chars[i];
    if (c < 0x80 ? !isAsciiDigit(c) : !startsWideDigit(chars, length, i)) return false;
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
Scan scanWhere(const icu::RegexPattern& pattern, const icu::UnicodeString& text, std::int32_t timeLimit,
               Accepts accepts) {
    const char16_t* chars = text.getBuffer();
    const std::int32_t length = text.length();
    return scanAt(pattern, text, timeLimit, [&](std::int32_t at, std::int32_t) {
        while (at < length && !accepts(chars, length, at))
            ++at;
        return at;
    });
}

// The local part is a run of its characters ending right at an "@", so an address can begin
// only where that run begins, or where the previous match ended inside it. Every later start
// in the run meets the same "@" and the same domain, so it fails when the first one fails:
// a place before `at` was tried already and its "@" is passed over.
Scan scanAddresses(const icu::RegexPattern& pattern, const icu::UnicodeString& text, std::int32_t timeLimit) {
    const char16_t* chars = text.getBuffer();
    const std::int32_t length = text.length();
    return scanAt(pattern, text, timeLimit, [&](std::int32_t at, std::int32_t lastEnd) {
        for (std::int32_t sign = at; sign < length; ++sign) {
            if (chars[sign] != u'@') continue;
            std::int32_t start = sign;
            while (start > lastEnd && isLocalPartChar(chars[start - 1]))
                --start;
            if (start >= at && start < sign) return start;
        }
        return length;
    });
}

}  // namespace

Scan scan(const Pattern& rule, const icu::UnicodeString& text, std::int32_t timeLimit) {
    const icu::RegexPattern& pattern = rule.regex.pattern();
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
