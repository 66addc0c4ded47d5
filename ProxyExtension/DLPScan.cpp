/*
 * Runs one DLP rule's compiled ICU pattern over UTF-16 text under an ICU time limit, and returns
 * the match spans plus whether a limit stopped the scan. Whole-text rules search the text once and
 * keep any spans found before a stop. Per-run rules take each run of letters, digits, '_' and '-'
 * that is 24 or more characters long, find its first word boundary and try an anchored match from
 * there. A limit hit in any run returns no spans at all.
 */
#include "ProxyExtension/DLPScan.h"

#include <memory>
#include <optional>

#include <unicode/regex.h>

namespace tervix::DLP::detail {
namespace {

using Matcher = std::unique_ptr<icu::RegexMatcher>;

// These statuses mean ICU stopped matching on a limit rather than on bad input; callers turn them
// into timedOut.
bool isLimitError(UErrorCode status) {
    return status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW || status == U_REGEX_STOPPED_BY_CALLER;
}

Matcher makeMatcher(const icu::RegexPattern& pattern, const icu::UnicodeString& text, std::int32_t timeLimit) {
    UErrorCode status = U_ZERO_ERROR;
    Matcher matcher(pattern.matcher(text, status));
    // Null on failure; callers then return an empty Scan with timedOut false.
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
    // A failure that is not a limit error also ends the loop, leaving timedOut false and keeping
    // the spans found so far.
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
    // Compiled once per process; if compilation fails, per-run rules match nothing.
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
        // Example: a 26-character run after a space, made of four '-' then 22 letters, has its
        // first boundary at offset 4, which leaves 22 characters, fewer than 24, so the run is
        // skipped.
        if (runEnd - first < kShortestSecret || !setRegion(*matcher, first, runEnd)) continue;

        // lookingAt anchors the match at the boundary, so each run yields at most one span, and
        // that span may end before the run does.
        const bool matched = matcher->lookingAt(status);
        if (isLimitError(status)) return {{}, true};
        if (matched && U_SUCCESS(status)) out.spans.push_back({matcher->start(status), matcher->end(status)});
    }
    return out;
}

}  // namespace

Scan scan(const Pattern& rule, const icu::UnicodeString& text, std::int32_t timeLimit) {
    const icu::RegexPattern& pattern = rule.regex.pattern();
    return rule.matching == Matching::PerRun ? scanRuns(pattern, text, timeLimit)
                                             : scanWholeText(pattern, text, timeLimit);
}

}  // namespace tervix::DLP::detail
