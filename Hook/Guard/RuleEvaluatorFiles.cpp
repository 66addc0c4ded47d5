/*
 * Matches file paths from tool inputs against the settings' globs and against the project
 * boundary. A path is first normalized by expanding the tilde and environment variables, joining
 * it to cwd and standardizing it. FileCandidates then tries each glob against several views of
 * that path: its last component, the normalized and given forms, the part below cwd, and, for "**"
 * globs, a regular-expression form. checkFileWrite and checkInfraFile turn the first matching glob
 * into a verdict through fileVerdict, while checkPathBoundary blocks writes that land outside cwd.
 */
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "Hook/Guard/RuleEvaluator.h"
#include "Hook/Guard/RuleEvaluatorSupport.h"
#include "Platform/Env/Environment.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Paths/StandardizedPath.h"
#include "Platform/Regex/Regex.h"

namespace tervix::RuleEvaluator {
using platform::Regex;
using platform::RegexSubject;

namespace {

constexpr std::string_view kFileProtection = "file_protection";
constexpr std::string_view kInfraProtection = "infra_protection";
constexpr std::string_view kPathBoundary = "path_boundary";

// The search resumes after the inserted text, so a value that itself contains the variable's name
// is not expanded again.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Longer names go first so that $HOME never rewrites the start of $HOMEBREW_PREFIX; ties are
// broken by byte order so the result never depends on the environment's order.
std::string expandVariables(std::string path) {
    // The environment is read and sorted on every call, and the loop stops early once no "$"
    // remains in the path.
    auto variables = platform::environment().variables();
    std::sort(variables.begin(), variables.end(), [](const auto& a, const auto& b) {
        return a.first.size() != b.first.size() ? a.first.size() > b.first.size() : a.first < b.first;
    });
    for (const auto& [name, value] : variables) {
        if (path.find('$') == std::string::npos) break;
        if (name.empty()) continue;
        replaceAll(path, "$" + name, value);
        replaceAll(path, "${" + name + "}", value);
    }
    return path;
}

// The part of `path` below `root`: "" for the root itself, nothing for a path outside it. Every
// absolute path lies below "/".
std::optional<std::string_view> belowRoot(std::string_view path, std::string_view root) {
    // The root "/" needs its own case because the general test would demand a second slash after
    // it. For example, "/etc/x" gives "etc/x".
    if (root == "/") {
        if (path.starts_with('/')) return path.substr(1);
        return std::nullopt;
    }
    if (path == root) return std::string_view();
    // The slash test keeps a sibling folder out: with the root "/a/proj", the path "/a/project/x"
    // is not below it.
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
        return path.substr(root.size() + 1);
    }
    return std::nullopt;
}

// "**" becomes ".*" and every other "*" "[^/]*"; everything else is matched literally, so the
// "." of "**/*.key" does not also match the "y" of "mikey".
std::string globToRegex(std::string_view glob) {
    std::string out;
    for (size_t i = 0; i < glob.size(); ++i) {
        const char c = glob[i];
        if (c == '*') {
            const bool doubled = i + 1 < glob.size() && glob[i + 1] == '*';
            out += doubled ? ".*" : "[^/]*";
            if (doubled) ++i;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && !std::isalnum(byte)) out += '\\';
        out += c;
    }
    return out;
}

// The normalized path and the views of it the globs are tried against; the expression engine's
// copies are made only when a "**" glob first needs them.
class FileCandidates {
public:
    // given_ views the caller's string and must not outlive it. lastComponent_ and relative_ view
    // normalized_, so a copy would point into the original object, and copying is deleted for that
    // reason. relative_ stays empty for cwd itself and for any path outside it.
    FileCandidates(std::string_view given, std::string_view cwd)
        : given_(given), normalized_(normalizePath(given, cwd)) {
        lastComponent_ = platform::paths::fileName(normalized_);
        if (!cwd.empty()) {
            root_ = platform::paths::standardized(cwd);
            if (auto below = belowRoot(normalized_, root_); below && !below->empty()) relative_ = below;
        }
    }
    FileCandidates(const FileCandidates&) = delete;
    FileCandidates& operator=(const FileCandidates&) = delete;

    // The cheap fnmatch tests run first. The expression is compiled only for a "**" glob, afresh
    // on each call, and the two subjects are built once and reused for later globs.
    [[nodiscard]] bool matchesGlob(const std::string& glob) {
        if (fnmatchWrap(glob, lastComponent_) || fnmatchWrap(glob, normalized_) || fnmatchWrap(glob, given_)) {
            return true;
        }
        // Root-anchored globs such as ".git/config" only ever meet absolute paths otherwise.
        if (relative_ && fnmatchWrap(glob, *relative_)) return true;
        if (glob.find("**") == std::string::npos) return false;
        const auto regex = Regex::compile(globToRegex(glob), /*caseInsensitive=*/false);
        if (!regex) return false;
        if (!subjects_) subjects_.emplace(RegexSubject(normalized_), RegexSubject(given_));
        return detail::hits(*regex, subjects_->first) || detail::hits(*regex, subjects_->second);
    }

private:
    std::string_view given_;
    std::string normalized_;
    std::string_view lastComponent_;
    std::string root_;
    std::optional<std::string_view> relative_;
    std::optional<std::pair<RegexSubject, RegexSubject>> subjects_;
};

std::optional<Verdict> fileVerdict(std::string_view filePath, const std::vector<std::string>& patterns,
                                   std::string_view cwd, Verdict::Action action, std::string_view lead,
                                   std::string_view category) {
    // The message quotes the path as given, not its normalized form.
    auto glob = matchedFilePattern(filePath, patterns, cwd);
    if (!glob) return std::nullopt;
    return detail::makeVerdict(action, std::string(lead) + std::string(filePath) + " (matched: " + *glob + ")",
                               category);
}

bool inTemporaryFolder(std::string_view path) {
    return path.starts_with("/tmp") || path.starts_with("/var/folders") || path.starts_with("/private/tmp");
}

}  // namespace

bool fnmatchWrap(std::string_view pattern, std::string_view candidate) {
    // The copies give fnmatch NUL-terminated strings. With no flags, "*" also matches "/", so
    // "*.pem" matches the whole of "/home/u/keys/a.pem".
    return ::fnmatch(std::string(pattern).c_str(), std::string(candidate).c_str(), 0) == 0;
}

std::string normalizePath(std::string_view path, std::string_view cwd) {
    std::string out = platform::paths::expandingTilde(path);
    // The environment is consulted only when a "$" survives tilde expansion. With an empty cwd, a
    // relative path stays relative when it is standardized.
    if (out.find('$') != std::string::npos) out = expandVariables(std::move(out));
    if (!out.starts_with('/') && !cwd.empty()) out = platform::paths::join(cwd, out);
    return platform::paths::standardized(out);
}

std::optional<std::string> matchedFilePattern(std::string_view filePath, std::span<const std::string> patterns,
                                              std::string_view cwd) {
    // Globs are tried in their configured order and the first match is returned, so that order
    // decides which glob a message names.
    FileCandidates candidates(filePath, cwd);
    for (const std::string& glob : patterns) {
        if (candidates.matchesGlob(glob)) return glob;
    }
    return std::nullopt;
}

std::optional<Verdict> checkFileWrite(std::string_view filePath, const GuardConfig& config, std::string_view cwd) {
    if (filePath.empty()) return std::nullopt;
    // A protected match blocks and skips the warn list, so a file on both lists is blocked.
    if (auto verdict = fileVerdict(filePath, config.protected_file_patterns, cwd, Verdict::Action::block,
                                   "Write to protected file blocked: ", kFileProtection)) {
        return verdict;
    }
    return fileVerdict(filePath, config.warn_file_patterns, cwd, Verdict::Action::warn,
                       "Write to sensitive file: ", kFileProtection);
}

std::optional<Verdict> checkInfraFile(std::string_view filePath, const GuardConfig& config, std::string_view cwd) {
    if (filePath.empty()) return std::nullopt;
    return fileVerdict(filePath, config.infra_file_patterns, cwd, Verdict::Action::warn,
                       "Write to infrastructure file: ", kInfraProtection);
}

std::optional<Verdict> checkPathBoundary(std::string_view filePath, std::string_view cwd, bool readOnly) {
    // With either string empty there is no boundary to judge, so nothing is returned.
    if (filePath.empty() || cwd.empty()) return std::nullopt;
    const std::string normalized = normalizePath(filePath, cwd);
    const std::string root = platform::paths::standardized(cwd);
    // Temporary folders are exempt even for writes, and every read returns nothing at the next
    // step. As a result, only a write outside both cwd and the temporary prefixes is blocked.
    if (inTemporaryFolder(normalized)) return std::nullopt;
    if (readOnly) return std::nullopt;
    // A path equal to cwd counts as inside, because belowRoot gives an empty view rather than
    // nothing.
    if (belowRoot(normalized, root)) return std::nullopt;
    return detail::makeVerdict(
        Verdict::Action::block,
        "Write outside project directory blocked: " + std::string(filePath) + " (cwd: " + std::string(cwd) + ")",
        kPathBoundary);
}

}  // namespace tervix::RuleEvaluator
