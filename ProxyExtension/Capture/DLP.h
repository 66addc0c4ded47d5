#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json/Json.h"
#include "Platform/Regex/Regex.h"

namespace tervix::DLP {

// What one rule found: its type and how many matches it replaced.
struct Finding {
    std::string type;
    std::int64_t count = 0;
    bool operator==(const Finding&) const = default;
};

struct Redaction {
    std::string text;
    std::vector<Finding> findings;  // rule order, at most one per type
};

// How a rule's expression is applied to a text.
// Every form gives the matches of a search over the whole text; the anchored ones try only
// where a match can begin, which a plain loop finds far faster than the engine's search.
enum class Matching {
    WholeText,      // every non-overlapping match of a search over the whole text
    PerRun,         // one anchored try per maximal [A-Za-z0-9_-] run, at its first word boundary
    AtAddresses,    // one anchored try per "@", where the local part before it begins
    AtKeyPrefixes,  // anchored tries where "sk", "pk" or "rk" and "-" or "_" stand
    AtBearerWords,  // anchored tries where the word bearer stands, in any case
    AtCardNumbers,  // anchored tries where a digit begins a number of 13 or more digits
    AtSsnShapes,    // anchored tries where a digit begins the shape 3-2-4
};

struct Pattern {
    std::string type;
    platform::Regex regex;
    Matching matching = Matching::WholeText;
};

// The match time limit of each rule over a text of `length` characters, in the engine's match steps.
// Linear rules need about half a step per KiB; the limit leaves eight times that, so only a
// rule running away on crafted input reaches it, and that rule fails closed.
[[nodiscard]] constexpr std::int32_t timeLimitFor(std::size_t length) {
    return static_cast<std::int32_t>(256 + std::min<std::size_t>(length / 1024 * 4, 1 << 24));
}

// The six rules in order, compiled once; a rule that fails to compile is left out.
[[nodiscard]] const std::vector<Pattern>& patterns();

// Redacts e-mail addresses, provider keys, bearer tokens, long secrets, card numbers and
// social security numbers, each rule working on the text the previous ones left.
[[nodiscard]] Redaction redact(std::string_view text);

// The same with chosen rules and time limit. A rule that runs out of time replaces the whole
// text with its placeholder and counts one match.
[[nodiscard]] Redaction redactWith(std::span<const Pattern> rules, std::string_view text, std::int32_t timeLimit);

// "[REDACTED_EMAIL]" for "email".
[[nodiscard]] std::string placeholder(std::string_view type);

// [{"count":n,"type":t}, ...]
[[nodiscard]] platform::json::Value findingsJSON(std::span<const Finding> findings);

// One finding per type with the counts of both lists summed, in order of first appearance.
[[nodiscard]] std::vector<Finding> mergeFindings(std::span<const Finding> request, std::span<const Finding> response);

}  // namespace tervix::DLP
