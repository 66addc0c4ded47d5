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

// The uploader's redaction of browser capture bodies. Its rules are its own (the proxy keeps
// others), so it lives in the uploader's namespace.
namespace tervix::flowuploader::DLP {

// How a pattern is applied. Both give the matches of a search over the whole text.
enum class Matching {
    WholeText,    // the engine's own search
    AtAddresses,  // one anchored try where the local-part run before an "@" begins
};

struct Pattern {
    std::string name;
    platform::Regex regex;
    Matching matching = Matching::WholeText;
    bool luhnChecked = false;  // only matches that pass the card checksum count
};

// A pattern as written and the form this code runs, which finds the same matches.
struct Rule {
    std::string_view name;
    std::string_view expression;
    std::string_view stored;
    Matching matching;
};

// A search over the whole text runs quadratic on a long local-part run without "@": every
// start in the run reads to its end. An address can only begin where that run begins (or
// where the previous match ended inside it), so only those places are tried.
inline constexpr std::string_view kEmailStored = R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})";

// "x{n,}" is stored as "x{n}x*": the same matches, but the engine runs the tail as one loop
// instead of keeping a backtrack point per character, which on a run of some MiB would
// exhaust its stack and fail the rule.
inline constexpr Rule kRules[] = {
    {"email", kEmailStored, kEmailStored, Matching::AtAddresses},
    {"api_key", R"(\b(sk|pk|rk)[\-_][A-Za-z0-9][A-Za-z0-9_\-]{14,})",
     R"(\b(sk|pk|rk)[\-_][A-Za-z0-9][A-Za-z0-9_\-]{14}[A-Za-z0-9_\-]*)", Matching::WholeText},
    {"bearer", R"([Bb]earer\s+[A-Za-z0-9._\-]{16,})", R"([Bb]earer\s+[A-Za-z0-9._\-]{16}[A-Za-z0-9._\-]*)",
     Matching::WholeText},
    {"ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", R"(\b\d{3}-\d{2}-\d{4}\b)", Matching::WholeText},
    {"credit_card", R"(\b(?:\d[ \-]*?){13,16}\b)", R"(\b(?:\d[ \-]*?){13,16}\b)", Matching::WholeText},
};

// The match time limit of a pattern over a text of `length` UTF-16 units, in engine steps.
// Linear patterns need far less; only one running away on crafted input reaches it.
[[nodiscard]] constexpr std::int32_t timeLimitFor(std::size_t length) {
    return static_cast<std::int32_t>(256 + std::min<std::size_t>(length / 1024 * 4, std::size_t{1} << 24));
}

// The patterns in order, compiled once; one that fails to compile is left out.
[[nodiscard]] const std::vector<Pattern>& patterns();

// A finding list: [{"type": name, "count": n}, ...], in pattern order.
struct TextRedaction {
    std::string text;
    platform::json::Value findings = platform::json::Value::array();
};

// Runs the patterns in order over `text`, each on what the ones before left. A pattern that
// reaches the time limit replaces the whole text with its placeholder and counts one, so a
// text is never passed on unread.
[[nodiscard]] TextRedaction redactText(std::string_view text);
[[nodiscard]] TextRedaction redactWith(std::span<const Pattern> rules, std::string_view text, std::int32_t timeLimit);

struct Redaction {
    platform::json::Value value;  // an object or a list
    platform::json::Value findings = platform::json::Value::array();
};

// One body: absent (nullptr) gives {}; a string is scanned as it is, an object or a list as
// its compact JSON text, anything else as its JSON text. Text that parses as an object or a
// list after redaction comes back parsed, any other as {"raw": text}.
[[nodiscard]] Redaction redact(const platform::json::Value* value);

// The counts of both lists summed per type; entries without a string type are skipped and a
// count that is not an integer counts 0.
[[nodiscard]] platform::json::Value merge(const platform::json::Value& first, const platform::json::Value& second);

// The card checksum over the decimal digits (of any script) in `candidate`, which must number
// 13 to 19.
[[nodiscard]] bool luhnValid(std::string_view candidate);

// "[REDACTED_EMAIL]" for "email".
[[nodiscard]] std::string placeholder(std::string_view name);

}  // namespace tervix::flowuploader::DLP
