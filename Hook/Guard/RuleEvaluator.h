#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Hook/Guard/GuardConfig.h"
#include "Platform/Json/Json.h"

namespace tervix {

// The rule evaluator's answer for one tool use.
struct Verdict {
    enum class Action { allow, warn, block };

    Action action = Action::allow;
    std::string message;   // empty for allow
    std::string category;  // the rule family; empty for allow

    bool operator==(const Verdict&) const = default;
};

// Tests one tool use against the guard settings, without any network. Expressions and globs
// from the settings are compiled on every call; the built-in command, git and internal-URL
// expressions once per process, the command and git ones in forms whose search time grows
// linearly with the command. Every expression match runs under a time limit, and a match that
// runs out of time counts as a match.
namespace RuleEvaluator {

[[nodiscard]] Verdict checkToolUse(std::string_view toolName, const platform::json::Value& toolInput,
                                   const GuardConfig& config, std::string_view cwd);

[[nodiscard]] std::optional<Verdict> checkBashCommand(std::string_view command, const GuardConfig& config);
[[nodiscard]] std::optional<Verdict> checkGitOperation(std::string_view command, const GuardConfig& config);
[[nodiscard]] std::optional<Verdict> checkFileWrite(std::string_view filePath, const GuardConfig& config,
                                                    std::string_view cwd);
[[nodiscard]] std::optional<Verdict> checkInfraFile(std::string_view filePath, const GuardConfig& config,
                                                    std::string_view cwd);
[[nodiscard]] std::optional<Verdict> checkPathBoundary(std::string_view filePath, std::string_view cwd, bool readOnly);
[[nodiscard]] std::optional<Verdict> checkNetworkAccess(std::string_view url, const GuardConfig& config);

// The first glob of `patterns` that matches the file, or nothing.
[[nodiscard]] std::optional<std::string> matchedFilePattern(std::string_view filePath,
                                                            std::span<const std::string> patterns,
                                                            std::string_view cwd);
// The absolute, standardized form of a path as an agent gave it, relative to `cwd`.
[[nodiscard]] std::string normalizePath(std::string_view path, std::string_view cwd);
// The first word of the command (split at blanks, words starting with "-" skipped) that a
// protected-branch glob matches.
[[nodiscard]] std::optional<std::string> commandMentionsProtected(std::string_view command,
                                                                  std::span<const std::string> protectedBranches);
// fnmatch without flags.
[[nodiscard]] bool fnmatchWrap(std::string_view pattern, std::string_view candidate);

}  // namespace RuleEvaluator
}  // namespace tervix
