/*
 * Rewrites one section of the profile file in place and lists every section of it. mergeConfig
 * follows a symbolic link, reads the file, splits it with parseDocument into a preamble and
 * sections whose lines are kept verbatim, sets the keys with applyKV, and writes render's output
 * back through replaceFile under a process-wide mutex. readAllProfiles reads the same file with a
 * separate, lighter parser that keeps the last value of each key per section. Both split lines
 * with profileLines, so files with CRLF or lone CR ends read like LF ones.
 */
#include "App/SignIn/ProfileFile.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "App/Common/AppLogs.h"
#include "App/Common/Globals.h"
#include "App/SignIn/ProfileLines.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Text/Trim.h"
#include "Platform/Text/Utf8.h"

namespace tervix::app {
namespace {

using platform::text::trimmed;

// Lines are kept untrimmed so untouched lines, comments included, are written back exactly as
// read.
struct Section {
    std::string name;
    std::vector<std::string> lines;
};

// Text before the first header; render writes it ahead of every section.
struct ProfileDocument {
    std::vector<std::string> preamble;
    std::vector<Section> sections;
};

bool isBlank(std::string_view line) {
    return trimmed(line).empty();
}

// The section name of a header line, taken between the brackets without further trimming.
std::optional<std::string> headerName(std::string_view line) {
    const std::string_view text = trimmed(line);
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
    return std::string(text.substr(1, text.size() - 2));
}

ProfileDocument parseDocument(std::string_view text) {
    ProfileDocument document;
    for (const std::string_view line : profileLines(text)) {
        // Every header starts a new Section, even a repeated name; mergeConfig changes only the
        // first of such sections, and all of them are rendered.
        if (auto name = headerName(line)) {
            document.sections.push_back({std::move(*name), {}});
        } else if (document.sections.empty()) {
            document.preamble.emplace_back(line);
        } else {
            document.sections.back().lines.emplace_back(line);
        }
    }
    return document;
}

std::string keyLine(std::string_view key, std::string_view value) {
    return std::string(key) + " = " + std::string(value);
}

// A line sets `key` when its trimmed text starts with the key and then a blank or "=";
// a tab after the key or a "#" before it does not count.
bool setsKey(std::string_view line, std::string_view key) {
    const std::string_view text = trimmed(line);
    // Example with key api_key: "api_key=x" and "  api_key = x" match; "api_keys = x", "#api_key =
    // x" and a bare "api_key" do not.
    return text.size() > key.size() && text.starts_with(key) && (text[key.size()] == ' ' || text[key.size()] == '=');
}

void applyKV(std::vector<std::string>& lines, std::string_view key, std::string_view value) {
    bool matched = false;
    // Every matching line is rewritten, so repeated settings of the key all end up with the new
    // value, not only the first.
    for (std::string& line : lines) {
        if (!setsKey(line, key)) continue;
        line = keyLine(key, value);
        matched = true;
    }
    if (matched) return;
    // Trailing blank lines are dropped before appending so the new key follows the section's last
    // line directly.
    while (!lines.empty() && isBlank(lines.back()))
        lines.pop_back();
    lines.push_back(keyLine(key, value));
}

void appendTrimmedOfBlankEnds(std::vector<std::string>& out, const std::vector<std::string>& lines) {
    size_t first = 0;
    size_t last = lines.size();
    // Only blank runs at the edges are cut; blank lines between other lines stay.
    while (first < last && isBlank(lines[first]))
        ++first;
    while (last > first && isBlank(lines[last - 1]))
        --last;
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(first),
               lines.begin() + static_cast<std::ptrdiff_t>(last));
}

std::string render(const ProfileDocument& document) {
    std::vector<std::string> out;
    appendTrimmedOfBlankEnds(out, document.preamble);
    for (const Section& section : document.sections) {
        // One blank line separates sections and follows a non-empty preamble; blank edges were
        // already cut, so repeated merges never pile up blank lines. Example: preamble "# c" and
        // section a holding "k = v" render as "# c", "", "[a]", "k = v".
        if (!out.empty()) out.emplace_back();
        // The header is rebuilt from the name, so indentation around a header in the read file is
        // not kept.
        out.push_back("[" + section.name + "]");
        appendTrimmedOfBlankEnds(out, section.lines);
    }
    while (!out.empty() && isBlank(out.back()))
        out.pop_back();
    std::string text;
    for (const std::string& line : out) {
        // Each line ends in LF, so a CRLF file is written back with LF ends; an empty document
        // renders as "".
        text += line;
        text += '\n';
    }
    return text;
}

platform::fs::WriteResult leftUnchanged(const std::string& path, std::string reason) {
    debugLog("mergeConfig: left " + path + " unchanged: " + reason);
    // The returned reason leaves out the path; only the log line carries it.
    return {false, std::move(reason)};
}

// Only a missing file starts from nothing: rewriting an unreadable one from empty text would
// wipe every other section.
std::optional<std::string> readForMerge(const std::string& path, platform::fs::WriteResult& failure) {
    if (!platform::fs::exists(path)) return std::string();
    auto text = platform::fs::readFile(path);
    if (!text) {
        failure = leftUnchanged(path, "it cannot be read");
        return std::nullopt;
    }
    if (!platform::text::isValidUtf8(*text)) {
        failure = leftUnchanged(path, "it is not UTF-8 text");
        return std::nullopt;
    }
    return text;
}

// Serializes merges inside this process only; another process writing the file is not held off.
std::mutex mergeMutex;

}  // namespace

platform::fs::WriteResult mergeConfig(const std::string& path, const std::string& profile, const std::string& apiKey,
                                      const std::string& apiUrl, const std::string& agentSlug,
                                      const std::string& userEmail) {
    const std::pair<std::string_view, const std::string*> values[] = {
        {"api_key", &apiKey}, {"api_url", &apiUrl}, {"agent_slug", &agentSlug}, {"user_email", &userEmail}};
    // All four values are checked before the lock is taken or the file read, so a refused merge
    // touches nothing; empty values pass.
    for (const auto& [key, value] : values) {
        if (fitsOnOneLine(*value)) continue;
        debugLog("mergeConfig: refused " + std::string(key) + " for [" + profile +
                 "]: the value holds a line break or NUL");
        return {false, "the value of " + std::string(key) + " holds a line break or NUL"};
    }

    std::lock_guard lock(mergeMutex);
    // A profile file linked from elsewhere (a dotfiles folder) stays a link: its target is
    // rewritten, with the temporary file beside the target so the rename stays atomic.
    const std::string target = platform::fs::finalLinkTarget(path);
    platform::fs::WriteResult failure;
    const auto text = readForMerge(target, failure);
    if (!text) return failure;
    ProfileDocument document = parseDocument(*text);

    Section* section = nullptr;
    for (Section& candidate : document.sections) {
        if (candidate.name == profile) {
            section = &candidate;
            break;
        }
    }
    // A missing section is appended after all existing ones.
    if (section == nullptr) section = &document.sections.emplace_back(Section{profile, {}});
    // api_key and api_url are written even when empty, as "api_key = ".
    applyKV(section->lines, "api_key", apiKey);
    applyKV(section->lines, "api_url", apiUrl);
    if (!agentSlug.empty()) applyKV(section->lines, "agent_slug", agentSlug);
    if (!userEmail.empty()) applyKV(section->lines, "user_email", userEmail);

    // errno is cleared first so a value left from an earlier call is never reported as this
    // write's cause; EIO is reported when the failing step set none.
    errno = 0;
    if (platform::fs::replaceFile(target, render(document), 0600)) return {true, {}};
    // replaceFile's clean-up after a failed step succeeds, so errno still names that step's cause.
    return leftUnchanged(target, std::strerror(errno != 0 ? errno : EIO));
}

std::vector<ProfileInfo> readAllProfiles() {
    std::vector<ProfileInfo> profiles;
    const auto text = platform::fs::readFile(configPath());
    if (!text || !platform::text::isValidUtf8(*text)) return profiles;

    std::string name;
    std::map<std::string, std::string, std::less<>> keys;
    // Sections named "" and key lines before the first header are never reported: flush returns at
    // once while name is empty.
    const auto flush = [&] {
        if (name.empty()) return;
        const auto value = [&](std::string_view key) {
            auto it = keys.find(key);
            return it == keys.end() ? std::string() : it->second;
        };
        profiles.push_back({name, value("api_key"), value("api_url"), value("agent_slug")});
    };
    for (const std::string_view raw : profileLines(*text)) {
        const std::string_view line = trimmed(raw);
        if (auto header = headerName(line)) {
            // Each header flushes the section before it, so repeated names give separate entries
            // in file order.
            flush();
            name = std::move(*header);
            keys.clear();
            continue;
        }
        // Only "#" starts a comment here, not ";": a ";" line holding "=" is read as a key.
        if (line.empty() || line.starts_with('#')) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // The last value of a key wins; surrounding quotes stay in the value.
        keys[std::string(trimmed(line.substr(0, equals)))] = std::string(trimmed(line.substr(equals + 1)));
    }
    flush();
    return profiles;
}

}  // namespace tervix::app
