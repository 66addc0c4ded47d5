#pragma once

// Pieces the rule evaluator's files share; not for use outside them.

#include <optional>
#include <string>
#include <string_view>

#include "Hook/GuardConfig.h"
#include "Hook/RuleEvaluator.h"
#include "Platform/Regex/Regex.h"

namespace tervix::RuleEvaluator::detail {

// A match that ran out of time or stack counts as a match: a crafted input must not slip past
// a rule just by being slow to test.
[[nodiscard]] inline bool hits(const platform::Regex& regex, const platform::RegexSubject& subject) {
    return regex.find(subject) != platform::MatchResult::NoMatch;
}
[[nodiscard]] inline bool hits(const std::optional<platform::Regex>& regex, const platform::RegexSubject& subject) {
    return regex && hits(*regex, subject);
}

[[nodiscard]] Verdict makeVerdict(Verdict::Action action, std::string message, std::string_view category);

// A command quoted in a message: its first 100 user-perceived characters.
[[nodiscard]] std::string_view quotedCommand(std::string_view command);

// The same checks, over a command already converted for the expression engine.
[[nodiscard]] std::optional<Verdict> checkBashCommand(std::string_view command, const platform::RegexSubject& subject,
                                                      const GuardConfig& config);
[[nodiscard]] std::optional<Verdict> checkGitOperation(std::string_view command, const platform::RegexSubject& subject,
                                                       const GuardConfig& config);

}  // namespace tervix::RuleEvaluator::detail
