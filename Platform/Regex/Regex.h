#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace tervix::platform {

// A search that hit the time limit (or the engine's stack limit) says so; callers decide
// whether that counts as a match.
enum class MatchResult { NoMatch, Match, TimedOut };

// UTF-8 text converted once for several expressions.
class RegexSubject {
public:
    explicit RegexSubject(std::string_view utf8)
        : text_(icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))) {}
    [[nodiscard]] const icu::UnicodeString& text() const { return text_; }

private:
    icu::UnicodeString text_;
};

// An ICU regular expression. Compiled once, usable from any thread.
class Regex {
public:
    // Default time limit in ICU match steps (roughly milliseconds).
    static constexpr int32_t kDefaultTimeLimit = 50;

    [[nodiscard]] static std::optional<Regex> compile(std::string_view pattern, bool caseInsensitive = false);

    // Unanchored search.
    [[nodiscard]] MatchResult find(std::string_view text, int32_t timeLimit = kDefaultTimeLimit) const;
    [[nodiscard]] MatchResult find(const RegexSubject& subject, int32_t timeLimit = kDefaultTimeLimit) const;

    struct CountResult {
        std::int64_t count = 0;
        bool timedOut = false;
    };
    [[nodiscard]] CountResult count(std::string_view text, int32_t timeLimit = kDefaultTimeLimit) const;

    struct ReplaceResult {
        std::string text;
        std::int64_t count = 0;
        bool timedOut = false;
    };
    // Replaces every match with `replacement` taken literally.
    [[nodiscard]] ReplaceResult replaceAll(std::string_view text, std::string_view replacement,
                                           int32_t timeLimit = kDefaultTimeLimit) const;

    [[nodiscard]] const icu::RegexPattern& pattern() const { return *pattern_; }

private:
    explicit Regex(std::shared_ptr<const icu::RegexPattern> pattern) : pattern_(std::move(pattern)) {}
    std::shared_ptr<const icu::RegexPattern> pattern_;
};

}  // namespace tervix::platform
