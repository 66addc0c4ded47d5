#pragma once

#include <cstdint>

#include "Platform/Regex/Regex.h"

namespace tervix::platform {

// Anchored tries at the places `next` names, each seeing the whole text around it (so \b and
// look-arounds answer as in a search), skipping what an earlier match covered. `next(at,
// lastEnd)` answers the first place at or after `at` where a match could begin, or the text's
// length. When every match a search would find begins at one of those places, the tries find
// the same matches in the same order, without the search's retries at every other place.
template <typename Next>
RegexMatches findAllAt(const Regex& pattern, const RegexSubject& text, std::int32_t timeLimit, Next next) {
    RegexMatches out;
    RegexSearch matcher(pattern, text, MatchSteps{timeLimit});
    const auto length = static_cast<std::int32_t>(text.utf16().size());
    std::int32_t lastEnd = 0;
    for (std::int32_t at = next(0, lastEnd); at < length; at = next(at, lastEnd)) {
        const MatchResult matched = matcher.matchWithin(at, length);
        if (matched == MatchResult::TimedOut) return {{}, true};
        if (matched == MatchResult::Match && matcher.end() > at) {
            lastEnd = matcher.end();
            out.spans.push_back({at, lastEnd});
            at = lastEnd;
        } else {
            ++at;
        }
    }
    return out;
}

}  // namespace tervix::platform
