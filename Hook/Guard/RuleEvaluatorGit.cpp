/*
 * Decides whether a shell command that starts with git is blocked, warned about or let through, by
 * testing it against the fixed git expressions of kGitExpressions. A single process-wide
 * GitExpressions works out each expression's required literal once. Any subject lacking that
 * literal is passed over without compiling or searching. checkGitOperation tests the rules in a
 * fixed order and returns the first verdict that applies. commandMentionsProtected matches the
 * command's option-free words against the protected-branch globs. The public overload converts the
 * command to a RegexSubject once, so every test shares it.
 */
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Hook/Guard/RuleEvaluator.h"
#include "Hook/Guard/RuleEvaluatorSupport.h"
#include "Platform/Regex/Regex.h"

namespace tervix::RuleEvaluator {
using platform::RegexSubject;

namespace {

// Category tag carried by every verdict this file issues.
constexpr std::string_view kGitSafety = "git_safety";

using detail::GitExpression;
using detail::GitExpressionSource;
using detail::kGitExpressions;

class GitExpressions {
public:
    // Index i of literals_ pairs with entry i of kGitExpressions, which is in GitExpression order,
    // so casting an id to size_t indexes both arrays.
    GitExpressions() {
        for (size_t i = 0; i < kGitExpressions.size(); ++i)
            literals_[i] = detail::requiredLiteral(kGitExpressions[i].source, kGitExpressions[i].caseInsensitive);
    }
    [[nodiscard]] platform::MatchResult find(GitExpression id, const RegexSubject& subject) const {
        const GitExpressionSource& expression = kGitExpressions[static_cast<size_t>(id)];
        // The literal pre-check comes first, so a command without the literal never compiles or
        // runs the expression.
        if (!detail::mayMatch(subject, literals_[static_cast<size_t>(id)], expression.caseInsensitive))
            return platform::MatchResult::NoMatch;
        const detail::BuiltInExpression* form =
            detail::builtInExpression(expression.source, expression.caseInsensitive);
        // A null form counts as no match.
        return form ? form->find(subject) : platform::MatchResult::NoMatch;
    }
    // A search that ran out of time counts as a match.
    [[nodiscard]] bool hits(GitExpression id, const RegexSubject& subject) const {
        return find(id, subject) != platform::MatchResult::NoMatch;
    }

private:
    std::array<std::string, kGitExpressions.size()> literals_;
};

const GitExpressions& gitExpressions() {
    // Function-local static: the literals are computed on the first call and shared afterwards.
    static const GitExpressions expressions;
    return expressions;
}

bool beginsWithGit(std::string_view command) {
    // Leading spaces and tabs are skipped, so "  git push" qualifies, but "git" alone or
    // "git\tpush" does not, since a space must follow "git".
    const size_t start = command.find_first_not_of(" \t");
    return start != std::string_view::npos && command.substr(start).starts_with("git ");
}

// Plain substring search, not word globs: branch "main" is found inside "origin/main".
std::optional<std::string> firstProtectedInText(std::string_view command, const std::vector<std::string>& branches) {
    for (const std::string& branch : branches) {
        // An empty entry occurs in every text; it names no branch.
        if (!branch.empty() && command.find(branch) != std::string_view::npos) return branch;
    }
    return std::nullopt;
}

Verdict gitVerdict(Verdict::Action action, std::string message) {
    return detail::makeVerdict(action, std::move(message), kGitSafety);
}

std::string withCommand(std::string_view lead, std::string_view command) {
    // quotedCommand keeps only the command's first 100 user-perceived characters.
    return std::string(lead) + std::string(detail::quotedCommand(command));
}

}  // namespace

namespace detail {

std::optional<Verdict> checkGitOperation(std::string_view command, const RegexSubject& subject,
                                         const GuardConfig& config) {
    if (!beginsWithGit(command)) return std::nullopt;
    const GitExpressions& git = gitExpressions();
    const auto hits = [&](GitExpression id) { return git.hits(id, subject); };
    const auto& branches = config.git_protected_branches;
    using Action = Verdict::Action;
    using enum GitExpression;

    // A force push is blocked only when some option-free word matches a protected glob; otherwise
    // the later checks decide.
    if (config.git_block_force_push && (hits(gitForcePush) || hits(gitForcePushLease)) &&
        commandMentionsProtected(command, branches)) {
        return gitVerdict(Action::block, withCommand("Force push to protected branch blocked: ", command));
    }
    if (config.git_block_hard_reset && hits(gitHardReset)) {
        return gitVerdict(Action::block, withCommand("git reset --hard blocked: ", command));
    }
    // These three have no config switch and are blocked whenever they hit.
    if (hits(gitClean) || hits(gitCheckoutDot) || hits(gitRestoreDot)) {
        return gitVerdict(Action::block, withCommand("Destructive git operation blocked: ", command));
    }
    if (config.git_block_config_edit && hits(gitConfigCmd)) {
        return gitVerdict(Action::block, withCommand("git config modification blocked: ", command));
    }
    // Only a command known not to be a force push is spared the push warning; one whose test ran
    // out of time still draws it.
    if (hits(gitPush) && git.find(gitForcePush, subject) != platform::MatchResult::Match) {
        // Uses the same glob word matching as the force-push block.
        if (auto word = commandMentionsProtected(command, branches)) {
            return gitVerdict(Action::warn, "Push to protected branch '" + *word + "' \u2014 confirm?");
        }
    }
    // Warns whatever the branch; only an upper-case -D hits.
    if (hits(gitBranchDelete)) {
        return gitVerdict(Action::warn, withCommand("Force-deleting a branch: ", command));
    }
    // Unlike the push checks, rebase uses substring search through firstProtectedInText.
    if (hits(gitRebase)) {
        if (auto branch = firstProtectedInText(command, branches)) {
            return gitVerdict(Action::warn, "Rebasing on protected branch '" + *branch + "' \u2014 confirm?");
        }
    }
    return std::nullopt;
}

}  // namespace detail

std::optional<Verdict> checkGitOperation(std::string_view command, const GuardConfig& config) {
    return detail::checkGitOperation(command, RegexSubject(command), config);
}

// Words are split on single spaces only, so a tab stays inside a word, and runs of spaces yield
// empty words that are skipped. Words starting with '-' are options and are never tested. For "git
// push origin main", the words tried are "git", "push", "origin" and "main". The matched word is
// returned, not the glob.
std::optional<std::string> commandMentionsProtected(std::string_view command,
                                                    std::span<const std::string> protectedBranches) {
    std::string_view rest = command;
    while (!rest.empty()) {
        const size_t blank = rest.find(' ');
        const std::string_view word = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        if (word.empty() || word.front() == '-') continue;
        for (const std::string& glob : protectedBranches) {
            // An empty glob could only match an empty word, which is never tested; skip it outright.
            if (!glob.empty() && fnmatchWrap(glob, word)) return std::string(word);
        }
    }
    return std::nullopt;
}

}  // namespace tervix::RuleEvaluator
