#pragma once

// Pieces the rule evaluator's files share; not for use outside them.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Hook/Guard/GuardConfig.h"
#include "Hook/Guard/RuleEvaluator.h"
#include "Platform/Regex/Regex.h"

namespace tervix::RuleEvaluator::detail {

// The built-in git expressions, compiled once per process.
enum class GitExpression {
    gitForcePush,
    gitForcePushLease,
    gitHardReset,
    gitClean,
    gitCheckoutDot,
    gitRestoreDot,
    gitConfigCmd,
    gitPush,
    gitBranchDelete,
    gitRebase,
};

struct GitExpressionSource {
    GitExpression id;
    std::string_view source;
    bool caseInsensitive;
};

// In the order of GitExpression. Only the branch force-delete counts case, so that "-d" is not "-D".
inline constexpr std::array<GitExpressionSource, 10> kGitExpressions = {{
    {GitExpression::gitForcePush, R"(git\s+push\s+.*?(--force|-f)\b)", true},
    {GitExpression::gitForcePushLease, R"(git\s+push\s+.*?--force-with-lease\b)", true},
    {GitExpression::gitHardReset, R"(git\s+reset\s+--hard\b)", true},
    {GitExpression::gitClean, R"(git\s+clean\s+.*?-[a-zA-Z]*f)", true},
    {GitExpression::gitCheckoutDot, R"(git\s+checkout\s+\.\s*$)", true},
    {GitExpression::gitRestoreDot, R"(git\s+restore\s+\.\s*$)", true},
    {GitExpression::gitConfigCmd, R"(git\s+config\b)", true},
    {GitExpression::gitPush, R"(git\s+push\b)", true},
    {GitExpression::gitBranchDelete, R"(git\s+branch\s+.*?-D\b)", false},
    {GitExpression::gitRebase, R"(git\s+rebase\b)", true},
}};

// A built-in command or git expression in a form whose search takes time linear in the length of
// the command, with the same matches as the expression as written. Compiled once per process, when
// first searched.
class BuiltInExpression {
public:
    virtual ~BuiltInExpression() = default;
    [[nodiscard]] virtual platform::MatchResult find(const platform::RegexSubject& subject) const = 0;
};

// The linear form of the built-in expression with this text and case rule, or null for any other
// expression (which is compiled and searched as given, under the time limit).
[[nodiscard]] const BuiltInExpression* builtInExpression(std::string_view source, bool caseInsensitive);

// The text every match of `source` holds: its leading run of plain characters (after a leading
// \b), lower-cased when matched without regard to case; empty when none can be told, as for an
// expression with a top-level alternative.
[[nodiscard]] std::string requiredLiteral(std::string_view source, bool caseInsensitive);

// Whether `subject` may match an expression whose required literal is `literal`. A subject
// without the literal cannot, and is passed over without compiling or searching: most commands
// meet none of the built-in expressions, and the engine's first compile is a large part of a
// hook run. Without regard to case only an all-ASCII subject is passed over, since case folding
// maps a few other characters (the Kelvin sign, the long s) onto ASCII letters.
[[nodiscard]] bool mayMatch(const platform::RegexSubject& subject, std::string_view literal, bool caseInsensitive);

// A match that ran out of time or stack counts as a match: a crafted input must not slip past
// a rule just by being slow to test.
[[nodiscard]] inline bool hits(const platform::Regex& regex, const platform::RegexSubject& subject) {
    return regex.find(subject) != platform::MatchResult::NoMatch;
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
