#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervix::platform {

// A search that hit the time limit (or the engine's stack limit) says so; callers decide
// whether that counts as a match.
enum class MatchResult { NoMatch, Match, TimedOut };

// Where a match begins and ends, as UTF-16 offsets into its subject.
struct RegexSpan {
    std::int32_t start = 0;
    std::int32_t end = 0;
    bool operator==(const RegexSpan&) const = default;
};

// Matches in text order, not overlapping. A search that ran out of time says so; its spans are
// the ones found before it stopped.
struct RegexMatches {
    std::vector<RegexSpan> spans;
    bool timedOut = false;
};

// UTF-8 text converted once for several expressions. The engine reads UTF-16 (an ill-formed
// UTF-8 sequence reads as U+FFFD), and every position it reports is an offset into utf16().
class RegexSubject {
public:
    explicit RegexSubject(std::string_view utf8);

    [[nodiscard]] std::u16string_view utf16() const { return {text_.get(), size_}; }
    [[nodiscard]] std::string utf8() const;

    // The text with each span (in text order, not overlapping) replaced by `replacement`.
    [[nodiscard]] RegexSubject replacing(std::span<const RegexSpan> spans, std::string_view replacement) const;

private:
    RegexSubject(std::unique_ptr<char16_t[]> text, std::size_t size) : text_(std::move(text)), size_(size) {}
    std::unique_ptr<char16_t[]> text_;
    std::size_t size_ = 0;
};

// Whether a code point that \d matches (a decimal digit of any script) begins at `at`; the
// second half of a surrogate pair never does.
[[nodiscard]] bool startsDigit(std::u16string_view text, std::size_t at);

// A limit counted in the engine's own match steps instead of processor time, so a given text
// and expression always get the same answer, however busy the machine. A step is of the order
// of a millisecond's work; the count starts with the search and again with each region set.
struct MatchSteps {
    std::int32_t limit = 0;
};

// An ICU regular expression. Compiled once, usable from any thread.
class Regex {
public:
    // Processor time of the calling thread that one search may use before it stops and reports
    // TimedOut. A backstop for expressions that backtrack without bound; processor time, not
    // wall time, so a busy machine that sets the search aside does not make it time out.
    static constexpr std::chrono::milliseconds kDefaultTimeLimit{50};

    [[nodiscard]] static std::optional<Regex> compile(std::string_view pattern, bool caseInsensitive = false);

    // Unanchored search.
    [[nodiscard]] MatchResult find(std::string_view text,
                                   std::chrono::milliseconds timeLimit = kDefaultTimeLimit) const;
    [[nodiscard]] MatchResult find(const RegexSubject& subject,
                                   std::chrono::milliseconds timeLimit = kDefaultTimeLimit) const;

    struct CountResult {
        std::int64_t count = 0;
        bool timedOut = false;
    };
    [[nodiscard]] CountResult count(std::string_view text,
                                    std::chrono::milliseconds timeLimit = kDefaultTimeLimit) const;

    struct ReplaceResult {
        std::string text;
        std::int64_t count = 0;
        bool timedOut = false;
    };
    // Replaces every match with `replacement` taken literally.
    [[nodiscard]] ReplaceResult replaceAll(std::string_view text, std::string_view replacement,
                                           std::chrono::milliseconds timeLimit = kDefaultTimeLimit) const;

    // The number of capture groups.
    [[nodiscard]] std::int32_t groupCount() const;

private:
    friend class RegexSearch;
    struct Compiled;
    explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
    std::shared_ptr<const Compiled> compiled_;
};

// Successive searches of one expression over one subject, which must outlive it. Positions are
// UTF-16 offsets into the subject's text.
class RegexSearch {
public:
    // All the searches together get one limit of processor time.
    RegexSearch(const Regex& regex, const RegexSubject& subject,
                std::chrono::milliseconds timeLimit = Regex::kDefaultTimeLimit);
    RegexSearch(const Regex& regex, const RegexSubject& subject, MatchSteps stepLimit);
    ~RegexSearch();
    RegexSearch(const RegexSearch&) = delete;
    RegexSearch& operator=(const RegexSearch&) = delete;

    // The leftmost match that begins at or after `from`.
    [[nodiscard]] MatchResult findFrom(std::int32_t from);
    // The leftmost match that begins where the previous match ended, or later (within the
    // region, if one was set).
    [[nodiscard]] MatchResult findNext();
    // A match that begins exactly at `at`.
    [[nodiscard]] MatchResult matchAt(std::int32_t at);

    // The same within the region [start, end): the match lies inside it, while look-arounds and
    // \b see the text on either side, so a boundary at the region's edge answers as in a search
    // of the whole text.
    [[nodiscard]] MatchResult findWithin(std::int32_t start, std::int32_t end);
    [[nodiscard]] MatchResult matchWithin(std::int32_t start, std::int32_t end);

    // Every match from where the previous one ended on.
    [[nodiscard]] RegexMatches findAll();

    // Where the last match begins and ends, and whether a capture group took part in it.
    [[nodiscard]] std::int32_t start() const;
    [[nodiscard]] std::int32_t end() const;
    [[nodiscard]] bool participated(std::int32_t group) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tervix::platform
