#pragma once

#include <array>
#include <string_view>

#include "ProxyExtension/Capture/DLP.h"

namespace tervix::DLP {

// One redaction rule: the expression as written and the form this code stores, which gives
// the same matches in linear time.
struct Rule {
    std::string_view type;
    std::string_view expression;
    std::string_view stored;
    Matching matching;
};

// An e-mail match can only begin where the local part's run before an "@" begins, or where
// the previous match ended inside that run; it is tried there and nowhere else.
inline constexpr std::string_view kEmailExpression = R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})";

// Tried once per run (see Matching::PerRun): inside one run the leftmost match always starts
// at the run's first word boundary and reaches its last one, so no other start can match.
inline constexpr std::string_view kSecretExpression =
    R"(\b(?=[A-Za-z0-9_-]*\d)(?=[A-Za-z0-9_-]*[A-Za-z])[A-Za-z0-9_-]{24,}\b)";

// An open repetition "x{n,}" is stored as "x{n}x*": the same matches, but the engine runs the
// trailing "x*" as one tight loop instead of saving a backtrack point per character, which
// on a run of some MiB would exhaust its stack and fail the rule.
inline constexpr std::string_view kSecretStored =
    R"(\b(?=[A-Za-z0-9_-]*\d)(?=[A-Za-z0-9_-]*[A-Za-z])[A-Za-z0-9_-]{24}[A-Za-z0-9_-]*\b)";

inline constexpr std::array<Rule, 6> kRules{{
    {"email", kEmailExpression, kEmailExpression, Matching::AtAddresses},
    {"api_key", R"(\b[spr]k[-_][A-Za-z0-9][A-Za-z0-9_-]{14,})",
     R"(\b[spr]k[-_][A-Za-z0-9][A-Za-z0-9_-]{14}[A-Za-z0-9_-]*)", Matching::AtKeyPrefixes},
    {"bearer", R"((?i)bearer\s+[A-Za-z0-9._-]{16,})", R"((?i)bearer\s+[A-Za-z0-9._-]{16}[A-Za-z0-9._-]*)",
     Matching::AtBearerWords},
    {"secret", kSecretExpression, kSecretStored, Matching::PerRun},
    {"credit_card", R"(\b(?:\d[ -]*?){13,16}\b)", R"(\b(?:\d[ -]*?){13,16}\b)", Matching::AtCardNumbers},
    {"ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", R"(\b\d{3}-\d{2}-\d{4}\b)", Matching::AtSsnShapes},
}};

}  // namespace tervix::DLP
