#include <optional>
#include <vector>

#include "Hook/RuleEvaluator.h"
#include "Hook/RuleEvaluatorSupport.h"
#include "Platform/Regex/Regex.h"

namespace tervix::RuleEvaluator {
using platform::Regex;
using platform::RegexSubject;

namespace {

constexpr std::string_view kGitSafety = "git_safety";

struct GitExpressions {
    std::optional<Regex> gitForcePush;
    std::optional<Regex> gitForcePushLease;
    std::optional<Regex> gitHardReset;
    std::optional<Regex> gitClean;
    std::optional<Regex> gitCheckoutDot;
    std::optional<Regex> gitRestoreDot;
    std::optional<Regex> gitConfigCmd;
    std::optional<Regex> gitPush;
    std::optional<Regex> gitBranchDelete;
    std::optional<Regex> gitRebase;
};

const GitExpressions& gitExpressions() {
    static const GitExpressions expressions = [] {
        const auto anyCase = [](std::string_view source) { return Regex::compile(source, /*caseInsensitive=*/true); };
        GitExpressions e;
        e.gitForcePush = anyCase(R"(git\s+push\s+.*?(--force|-f)\b)");
        e.gitForcePushLease = anyCase(R"(git\s+push\s+.*?--force-with-lease\b)");
        e.gitHardReset = anyCase(R"(git\s+reset\s+--hard\b)");
        e.gitClean = anyCase(R"(git\s+clean\s+.*?-[a-zA-Z]*f)");
        e.gitCheckoutDot = anyCase(R"(git\s+checkout\s+\.\s*$)");
        e.gitRestoreDot = anyCase(R"(git\s+restore\s+\.\s*$)");
        e.gitConfigCmd = anyCase(R"(git\s+config\b)");
        e.gitPush = anyCase(R"(git\s+push\b)");
        // Case counts here, so that only the force-delete flag "-D" matches.
        e.gitBranchDelete = Regex::compile(R"(git\s+branch\s+.*?-D\b)", /*caseInsensitive=*/false);
        e.gitRebase = anyCase(R"(git\s+rebase\b)");
        return e;
    }();
    return expressions;
}

bool beginsWithGit(std::string_view command) {
    const size_t start = command.find_first_not_of(" \t");
    return start != std::string_view::npos && command.substr(start).starts_with("git ");
}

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
    return std::string(lead) + std::string(detail::quotedCommand(command));
}

}  // namespace

namespace detail {

std::optional<Verdict> checkGitOperation(std::string_view command, const RegexSubject& subject,
                                         const GuardConfig& config) {
    if (!beginsWithGit(command)) return std::nullopt;
    const GitExpressions& git = gitExpressions();
    const auto& branches = config.git_protected_branches;
    using Action = Verdict::Action;

    if (config.git_block_force_push && (hits(git.gitForcePush, subject) || hits(git.gitForcePushLease, subject)) &&
        commandMentionsProtected(command, branches)) {
        return gitVerdict(Action::block, withCommand("Force push to protected branch blocked: ", command));
    }
    if (config.git_block_hard_reset && hits(git.gitHardReset, subject)) {
        return gitVerdict(Action::block, withCommand("git reset --hard blocked: ", command));
    }
    if (hits(git.gitClean, subject) || hits(git.gitCheckoutDot, subject) || hits(git.gitRestoreDot, subject)) {
        return gitVerdict(Action::block, withCommand("Destructive git operation blocked: ", command));
    }
    if (config.git_block_config_edit && hits(git.gitConfigCmd, subject)) {
        return gitVerdict(Action::block, withCommand("git config modification blocked: ", command));
    }
    if (hits(git.gitPush, subject)) {
        // Only a command known not to be a force push is spared the warning; one whose test ran
        // out of time still draws it.
        const bool forcePush = git.gitForcePush && git.gitForcePush->find(subject) == platform::MatchResult::Match;
        if (!forcePush) {
            if (auto word = commandMentionsProtected(command, branches)) {
                return gitVerdict(Action::warn, "Push to protected branch '" + *word + "' \u2014 confirm?");
            }
        }
    }
    if (hits(git.gitBranchDelete, subject)) {
        return gitVerdict(Action::warn, withCommand("Force-deleting a branch: ", command));
    }
    if (hits(git.gitRebase, subject)) {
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
