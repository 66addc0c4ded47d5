#include "Platform/Regex/Regex.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <time.h>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace tervix::platform {
namespace {

// ICU reports progress on two occasions: every 10,000 saved backtracking states, and after every
// position a search has tried as a start. The processor clock (a system call here) is read on
// every report of the first kind. Reports of the second kind come once per character of an
// ordinary search, so only every 16th looks at the coarse wall clock (a cheap read), and the
// processor clock is read only when that has moved on since the last look, at most once per
// scheduler tick; a search shorter than a tick never reads it.
constexpr std::uint32_t kStartsPerLook = 16;

constexpr UChar32 kReplacementCharacter = 0xFFFD;

// Uninitialised storage: the conversion writes every unit that is kept, and on a body of some
// MiB zeroing it first would cost as much again.
std::unique_ptr<char16_t[]> buffer(std::size_t size) {
    return std::make_unique_for_overwrite<char16_t[]>(size == 0 ? 1 : size);
}

bool isLimitError(UErrorCode status) {
    return status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW || status == U_REGEX_STOPPED_BY_CALLER;
}

std::chrono::nanoseconds threadProcessorTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::int64_t coarseWallTicks() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// ICU reads the subject's UTF-16 in place through a read-only alias.
icu::UnicodeString aliasOf(std::u16string_view text) {
    return {false, text.data(), static_cast<int32_t>(text.size())};
}

}  // namespace

struct Regex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

RegexSubject::RegexSubject(std::string_view utf8) : text_(buffer(utf8.size())) {
    // UTF-16 never needs more units than UTF-8 has bytes.
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(text_.get(), static_cast<int32_t>(utf8.size()), &length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), kReplacementCharacter, nullptr, &status);
    size_ = U_FAILURE(status) ? 0 : static_cast<std::size_t>(length);
}

std::string RegexSubject::utf8() const {
    // Three bytes per unit is always enough; a text too long for that to be counted is measured first.
    std::string out(std::min<std::size_t>(size_ * 3, INT32_MAX), '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    const auto convert = [&] {
        u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text_.get(),
                           static_cast<int32_t>(size_), kReplacementCharacter, nullptr, &status);
    };
    convert();
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(length));
        status = U_ZERO_ERROR;
        convert();
    }
    out.resize(U_FAILURE(status) ? 0 : static_cast<std::size_t>(length));
    return out;
}

RegexSubject RegexSubject::replacing(std::span<const RegexSpan> spans, std::string_view replacement) const {
    const RegexSubject with(replacement);
    std::size_t size = size_;
    for (const RegexSpan& span : spans)
        size = size - static_cast<std::size_t>(span.end - span.start) + with.size_;
    std::unique_ptr<char16_t[]> out = buffer(size);
    char16_t* at = out.get();
    const auto copy = [&at](const char16_t* from, std::size_t count) {
        std::memcpy(at, from, count * sizeof(char16_t));
        at += count;
    };
    std::size_t last = 0;
    for (const RegexSpan& span : spans) {
        copy(text_.get() + last, static_cast<std::size_t>(span.start) - last);
        copy(with.text_.get(), with.size_);
        last = static_cast<std::size_t>(span.end);
    }
    copy(text_.get() + last, size_ - last);
    return {std::move(out), size};
}

bool startsDigit(std::u16string_view text, std::size_t at) {
    if (U16_IS_TRAIL(text[at]) && at > 0 && U16_IS_LEAD(text[at - 1])) return false;
    UChar32 c = 0;
    U16_NEXT(text.data(), at, text.size(), c);
    return u_isdigit(c) != 0;
}

// The state of one RegexSearch: the matcher, the alias it reads, and, when the limit is
// processor time, its budget. ICU counts its own limit in units of saved states, whose duration
// depends on the machine and the expression; the budget is processor time, counted from the
// first reading of the processor clock (one scheduler tick, or 10,000 saved states, into the
// search at the latest).
struct RegexSearch::State {
    struct Budget {
        std::chrono::nanoseconds limit;
        std::optional<std::chrono::nanoseconds> deadline;
        std::uint32_t starts = 0;
        std::int64_t lastLook = 0;

        bool inTime() {
            const std::chrono::nanoseconds now = threadProcessorTime();
            if (!deadline) deadline = now + limit;
            return now < *deadline;
        }
        static Budget& of(const void* context) { return *static_cast<Budget*>(const_cast<void*>(context)); }
        static UBool U_CALLCONV onSteps(const void* context, int32_t /*steps*/) { return of(context).inTime(); }
        static UBool U_CALLCONV onStart(const void* context, int64_t /*position*/) {
            Budget& budget = of(context);
            if (++budget.starts % kStartsPerLook != 0) return true;
            const std::int64_t look = coarseWallTicks();
            if (look == budget.lastLook) return true;
            budget.lastLook = look;
            return budget.inTime();
        }
    };

    State(const Regex& regex, const RegexSubject& subject) : input(aliasOf(subject.utf16())) {
        UErrorCode status = U_ZERO_ERROR;
        matcher.reset(regex.compiled_->pattern->matcher(input, status));
        if (U_FAILURE(status)) matcher.reset();
    }

    MatchResult result(bool found, UErrorCode status) {
        matched = found && U_SUCCESS(status);
        if (isLimitError(status)) return MatchResult::TimedOut;
        return matched ? MatchResult::Match : MatchResult::NoMatch;
    }

    // Limits the matcher to [start, end) while letting look-arounds and \b see the text beyond.
    bool setRegion(std::int32_t start, std::int32_t end) {
        UErrorCode status = U_ZERO_ERROR;
        matcher->region(start, end, status);
        matcher->useTransparentBounds(true);
        return U_SUCCESS(status);
    }

    icu::UnicodeString input;
    std::unique_ptr<icu::RegexMatcher> matcher;
    std::optional<Budget> budget;
    bool matched = false;
};

std::optional<Regex> Regex::compile(std::string_view pattern, bool caseInsensitive) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    auto compiled = std::make_shared<Compiled>();
    compiled->pattern.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))),
        caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
    if (U_FAILURE(status) || !compiled->pattern) return std::nullopt;
    return Regex(std::move(compiled));
}

MatchResult Regex::find(std::string_view text, std::chrono::milliseconds timeLimit) const {
    return find(RegexSubject(text), timeLimit);
}

MatchResult Regex::find(const RegexSubject& subject, std::chrono::milliseconds timeLimit) const {
    RegexSearch search(*this, subject, timeLimit);
    return search.findFrom(0);
}

Regex::CountResult Regex::count(std::string_view text, std::chrono::milliseconds timeLimit) const {
    const RegexSubject subject(text);
    RegexSearch search(*this, subject, timeLimit);
    CountResult result;
    MatchResult found = MatchResult::NoMatch;
    while ((found = search.findNext()) == MatchResult::Match)
        ++result.count;
    result.timedOut = found == MatchResult::TimedOut;
    return result;
}

Regex::ReplaceResult Regex::replaceAll(std::string_view text, std::string_view replacement,
                                       std::chrono::milliseconds timeLimit) const {
    const RegexSubject subject(text);
    RegexSearch search(*this, subject, timeLimit);
    const RegexMatches found = search.findAll();
    return {subject.replacing(found.spans, replacement).utf8(), static_cast<std::int64_t>(found.spans.size()),
            found.timedOut};
}

std::int32_t Regex::groupCount() const {
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(status));
    return matcher && U_SUCCESS(status) ? matcher->groupCount() : 0;
}

RegexSearch::RegexSearch(const Regex& regex, const RegexSubject& subject, std::chrono::milliseconds timeLimit)
    : state_(std::make_unique<State>(regex, subject)) {
    if (!state_->matcher) return;
    State::Budget& budget = state_->budget.emplace(State::Budget{timeLimit, std::nullopt, 0, coarseWallTicks()});
    UErrorCode status = U_ZERO_ERROR;
    state_->matcher->setMatchCallback(&State::Budget::onSteps, &budget, status);
    state_->matcher->setFindProgressCallback(&State::Budget::onStart, &budget, status);
    if (U_FAILURE(status)) state_->matcher.reset();
}

RegexSearch::RegexSearch(const Regex& regex, const RegexSubject& subject, MatchSteps stepLimit)
    : state_(std::make_unique<State>(regex, subject)) {
    if (!state_->matcher) return;
    UErrorCode status = U_ZERO_ERROR;
    state_->matcher->setTimeLimit(stepLimit.limit, status);
    if (U_FAILURE(status)) state_->matcher.reset();
}

RegexSearch::~RegexSearch() = default;

MatchResult RegexSearch::findFrom(std::int32_t from) {
    if (!state_->matcher) return MatchResult::NoMatch;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = state_->matcher->find(from, status);
    return state_->result(found, status);
}

MatchResult RegexSearch::findNext() {
    if (!state_->matcher) return MatchResult::NoMatch;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = state_->matcher->find(status);
    return state_->result(found, status);
}

MatchResult RegexSearch::matchAt(std::int32_t at) {
    if (!state_->matcher) return MatchResult::NoMatch;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = state_->matcher->lookingAt(at, status);
    return state_->result(found, status);
}

MatchResult RegexSearch::findWithin(std::int32_t start, std::int32_t end) {
    if (!state_->matcher || !state_->setRegion(start, end)) return state_->result(false, U_ZERO_ERROR);
    UErrorCode status = U_ZERO_ERROR;
    const bool found = state_->matcher->find(status);
    return state_->result(found, status);
}

MatchResult RegexSearch::matchWithin(std::int32_t start, std::int32_t end) {
    if (!state_->matcher || !state_->setRegion(start, end)) return state_->result(false, U_ZERO_ERROR);
    UErrorCode status = U_ZERO_ERROR;
    const bool found = state_->matcher->lookingAt(status);
    return state_->result(found, status);
}

RegexMatches RegexSearch::findAll() {
    RegexMatches out;
    MatchResult found = MatchResult::NoMatch;
    while ((found = findNext()) == MatchResult::Match)
        out.spans.push_back({start(), end()});
    out.timedOut = found == MatchResult::TimedOut;
    return out;
}

std::int32_t RegexSearch::start() const {
    UErrorCode status = U_ZERO_ERROR;
    return state_->matched ? static_cast<std::int32_t>(state_->matcher->start64(status)) : -1;
}

std::int32_t RegexSearch::end() const {
    UErrorCode status = U_ZERO_ERROR;
    return state_->matched ? static_cast<std::int32_t>(state_->matcher->end64(status)) : -1;
}

bool RegexSearch::participated(std::int32_t group) const {
    UErrorCode status = U_ZERO_ERROR;
    return state_->matched && state_->matcher->start64(group, status) >= 0 && U_SUCCESS(status);
}

}  // namespace tervix::platform
