#include "Platform/Regex/Regex.h"

#include <unicode/locid.h>

namespace tervix::platform {
namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isLimitError(UErrorCode status) {
    return status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW || status == U_REGEX_STOPPED_BY_CALLER;
}

std::unique_ptr<icu::RegexMatcher> makeMatcher(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                                               int32_t timeLimit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status)) return nullptr;
    matcher->setTimeLimit(timeLimit, status);
    return matcher;
}

}  // namespace

std::optional<Regex> Regex::compile(std::string_view pattern, bool caseInsensitive) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::shared_ptr<const icu::RegexPattern> compiled(icu::RegexPattern::compile(
        fromUtf8(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
    if (U_FAILURE(status) || !compiled) return std::nullopt;
    return Regex(std::move(compiled));
}

MatchResult Regex::find(std::string_view text, int32_t timeLimit) const {
    return find(RegexSubject(text), timeLimit);
}

MatchResult Regex::find(const RegexSubject& subject, int32_t timeLimit) const {
    auto matcher = makeMatcher(*pattern_, subject.text(), timeLimit);
    if (!matcher) return MatchResult::NoMatch;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher->find(status);
    if (isLimitError(status)) return MatchResult::TimedOut;
    return found && U_SUCCESS(status) ? MatchResult::Match : MatchResult::NoMatch;
}

Regex::CountResult Regex::count(std::string_view text, int32_t timeLimit) const {
    const icu::UnicodeString subject = fromUtf8(text);
    CountResult result;
    auto matcher = makeMatcher(*pattern_, subject, timeLimit);
    if (!matcher) return result;
    UErrorCode status = U_ZERO_ERROR;
    while (matcher->find(status) && U_SUCCESS(status))
        ++result.count;
    result.timedOut = isLimitError(status);
    return result;
}

Regex::ReplaceResult Regex::replaceAll(std::string_view text, std::string_view replacement, int32_t timeLimit) const {
    const icu::UnicodeString subject = fromUtf8(text);
    const icu::UnicodeString literal = fromUtf8(replacement);
    ReplaceResult result;
    auto matcher = makeMatcher(*pattern_, subject, timeLimit);
    if (!matcher) {
        result.text = std::string(text);
        return result;
    }
    icu::UnicodeString out;
    int32_t last = 0;
    UErrorCode status = U_ZERO_ERROR;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        out.append(subject, last, start - last);
        out.append(literal);
        last = end;
        ++result.count;
    }
    result.timedOut = isLimitError(status);
    out.append(subject, last, subject.length() - last);
    result.text = toUtf8(out);
    return result;
}

}  // namespace tervix::platform
