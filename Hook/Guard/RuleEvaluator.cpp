/*
 * Decides allow, warn or block for one agent tool use by dispatching on the tool name. Shell
 * commands go through the configured block and warn expressions and then the git checks. File
 * writes go through protected-file, infrastructure-file and path-boundary checks, and fetched URLs
 * through internal-address expressions and blocked domains. Each check returns nothing when it has
 * no objection, and the first verdict returned decides. Configured command expressions are first
 * prefiltered by a literal they require, and a source equal to a built-in is searched in its
 * linear form.
 */
#include "Hook/Guard/RuleEvaluator.h"

#include <vector>

#include "Hook/Guard/RuleEvaluatorSupport.h"
#include "Platform/Regex/Regex.h"
#include "Platform/Text/Characters.h"
#include "Platform/Text/LowerCase.h"

namespace tervix::RuleEvaluator {
namespace json = platform::json;
using platform::Regex;
using platform::RegexSubject;

namespace {

constexpr std::string_view kDestructiveCommand = "destructive_command";
constexpr std::string_view kNetworkAccess = "network_access";
constexpr std::size_t kQuotedCommandCharacters = 100;
// The cloud instance-metadata host; the link-local address form is covered separately.
constexpr std::string_view kInstanceMetadataHost = "metadata.google.internal";

// An absent member becomes an empty string, which the command, file and URL checks here treat as
// nothing to test.
std::string textMember(const json::Value& input, std::string_view key) {
    return json::getString(input, key).value_or("");
}

// Turns a host into an expression literal: "metadata.google.internal" becomes
// "metadata\.google\.internal", so each dot matches only a dot.
std::string escapedDots(std::string_view host) {
    std::string out;
    for (char c : host) {
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

// Compiled once, on first use, as a function-local static. A source that fails to compile is
// dropped, so the list can hold fewer than nine patterns. The 172 range covers 172.16 through
// 172.31.
const std::vector<Regex>& internalURLPatterns() {
    static const std::vector<Regex> patterns = [] {
        const std::string metadata = "^https?://" + escapedDots(kInstanceMetadataHost);
        const std::string_view sources[] = {
            R"(^https?://localhost\b)",
            R"(^https?://127\.0\.0\.1\b)",
            R"(^https?://0\.0\.0\.0\b)",
            R"(^https?://10\.\d+\.\d+\.\d+)",
            R"(^https?://172\.(1[6-9]|2\d|3[01])\.\d+\.\d+)",
            R"(^https?://192\.168\.\d+\.\d+)",
            R"(^https?://169\.254\.\d+\.\d+)",
            metadata,
            R"(^https?://\[::1\])",
        };
        std::vector<Regex> compiled;
        for (std::string_view source : sources) {
            if (auto regex = Regex::compile(source, /*caseInsensitive=*/true)) compiled.push_back(std::move(*regex));
        }
        return compiled;
    }();
    return patterns;
}

// Whether any settings expression matches. A built-in one is searched in its linear form; any other
// is compiled afresh, and one that does not compile is skipped.
bool anyExpressionHits(const std::vector<std::string>& expressions, const RegexSubject& subject) {
    for (const std::string& source : expressions) {
        // Skips the expression when a literal that every match must contain is absent from the
        // subject; an empty literal never skips.
        if (!detail::mayMatch(subject, detail::requiredLiteral(source, /*caseInsensitive=*/true), true)) continue;
        if (const detail::BuiltInExpression* builtIn = detail::builtInExpression(source, /*caseInsensitive=*/true)) {
            // A timed-out search counts as a hit here as well as a match, since only NoMatch is
            // treated as a miss.
            if (builtIn->find(subject) != platform::MatchResult::NoMatch) return true;
            continue;
        }
        const auto regex = Regex::compile(source, /*caseInsensitive=*/true);
        if (regex && detail::hits(*regex, subject)) return true;
    }
    return false;
}

// File protection is tested before infrastructure files, and the boundary only when it is enabled
// and cwd is known. Because the first verdict wins, a file on both the protected and the
// infrastructure lists reports the block.
std::optional<Verdict> checkWrite(std::string_view filePath, const GuardConfig& config, std::string_view cwd) {
    if (auto verdict = checkFileWrite(filePath, config, cwd)) return verdict;
    if (auto verdict = checkInfraFile(filePath, config, cwd)) return verdict;
    if (config.path_boundary_enabled && !cwd.empty()) return checkPathBoundary(filePath, cwd, /*readOnly=*/false);
    return std::nullopt;
}

}  // namespace

namespace detail {

Verdict makeVerdict(Verdict::Action action, std::string message, std::string_view category) {
    return Verdict{action, std::move(message), std::string(category)};
}

// Cuts the command to 100 characters so a long command does not swell the verdict message.
std::string_view quotedCommand(std::string_view command) {
    return platform::text::prefixCharacters(command, kQuotedCommandCharacters);
}

std::optional<Verdict> checkBashCommand(std::string_view command, const RegexSubject& subject,
                                        const GuardConfig& config) {
    if (command.empty()) return std::nullopt;
    // Block expressions are tried before warn ones, so a command that matches both lists is
    // blocked.
    if (anyExpressionHits(config.blocked_command_patterns, subject)) {
        return makeVerdict(Verdict::Action::block, "Blocked command pattern: " + std::string(quotedCommand(command)),
                           kDestructiveCommand);
    }
    if (anyExpressionHits(config.warn_command_patterns, subject)) {
        return makeVerdict(Verdict::Action::warn,
                           "Potentially dangerous command: " + std::string(quotedCommand(command)),
                           kDestructiveCommand);
    }
    return std::nullopt;
}

}  // namespace detail

Verdict checkToolUse(std::string_view toolName, const json::Value& toolInput, const GuardConfig& config,
                     std::string_view cwd) {
    std::optional<Verdict> verdict;
    // One RegexSubject serves both the command check and the git check. The git check runs only
    // when the command check had no objection.
    if (toolName == "Bash") {
        const std::string command = textMember(toolInput, "command");
        const RegexSubject subject(command);
        verdict = detail::checkBashCommand(command, subject, config);
        if (!verdict) verdict = detail::checkGitOperation(command, subject, config);
    } else if (toolName == "Write" || toolName == "Edit") {
        verdict = checkWrite(textMember(toolInput, "file_path"), config, cwd);
    } else if (toolName == "Read") {
        if (config.path_boundary_enabled && !cwd.empty()) {
            verdict = checkPathBoundary(textMember(toolInput, "file_path"), cwd, /*readOnly=*/true);
        }
    } else if (toolName == "WebFetch") {
        verdict = checkNetworkAccess(textMember(toolInput, "url"), config);
    }
    // A tool not named here, or one with no objection, gets the default allow verdict with an
    // empty message and category.
    return verdict.value_or(Verdict{});
}

std::optional<Verdict> checkBashCommand(std::string_view command, const GuardConfig& config) {
    return detail::checkBashCommand(command, RegexSubject(command), config);
}

std::optional<Verdict> checkNetworkAccess(std::string_view url, const GuardConfig& config) {
    if (url.empty()) return std::nullopt;
    // Internal addresses are tested only when block_internal_urls is set; the domain list below
    // applies either way.
    if (config.block_internal_urls) {
        const RegexSubject subject(url);
        for (const Regex& pattern : internalURLPatterns()) {
            if (detail::hits(pattern, subject)) {
                return detail::makeVerdict(Verdict::Action::block,
                                           "Access to internal/private URL blocked: " + std::string(url),
                                           kNetworkAccess);
            }
        }
    }
    const std::string lowerURL = platform::text::lowercased(url);
    for (const std::string& domain : config.blocked_domains) {
        // An empty entry is contained in every URL; it names nothing and blocks nothing.
        if (domain.empty()) continue;
        if (lowerURL.find(platform::text::lowercased(domain)) != std::string::npos) {
            return detail::makeVerdict(Verdict::Action::block, "Access to blocked domain: " + domain, kNetworkAccess);
        }
    }
    return std::nullopt;
}

}  // namespace tervix::RuleEvaluator
