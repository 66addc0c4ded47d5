/*
 * Locates, reads and writes Claude Code's user settings file, and builds and recognises the hook
 * command inside it. read parses the file into an object or says why it is unusable. write
 * serialises strictly, creates the folder, takes a one-time backup and hands the text to the file
 * layer's writer. The command helpers share one quoting rule, so a command built by hookCommand is
 * found again by hookArguments and its profile read back by profileArgument. Callers doing a
 * read-modify-write hold lockForEditing across both steps.
 */
#include "App/Provisioning/ClaudeSettings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/FileSystem/AtomicWrite.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/StrictDump.h"
#include "Platform/Paths/Paths.h"

namespace tervix::app::ClaudeSettings {
namespace {

namespace fs = platform::fs;
namespace json = platform::json;
namespace paths = platform::paths;

std::string claudeFolder() {
    return paths::join(paths::homeDirectory(), ".claude");
}

// The text a quoted path shows between its outer quotes.
std::string quotedBody(std::string_view path) {
    std::string body;
    body.reserve(path.size());
    for (const char c : path) {
        // Each single quote closes the quoted word, adds an escaped quote and reopens it. For
        // example, a'b becomes a'\''b, and quotedPath then gives 'a'\''b'.
        if (c == '\'')
            body += "'\\''";
        else
            body += c;
    }
    return body;
}

}  // namespace

std::string settingsPath() {
    return paths::join(claudeFolder(), "settings.json");
}

std::string backupPath() {
    return paths::join(claudeFolder(), "settings.json.bak");
}

std::unique_lock<std::mutex> lockForEditing() {
    // A function-local static gives one mutex for the whole process, created on first call; the
    // returned unique_lock holds it until the caller drops the lock.
    static std::mutex settingsFileMutex;
    return std::unique_lock(settingsFileMutex);
}

ReadResult read() {
    const std::string path = settingsPath();
    // A missing file is not an error: the default ReadResult already has status missing and an
    // empty error.
    if (!fs::exists(path)) return {};
    // errno is cleared first, so a failed read that sets no errno is reported as EIO rather than
    // as a stale error left by an earlier call.
    errno = 0;
    const auto text = fs::readFile(path);
    if (!text)
        return {ReadStatus::unusable, {}, std::string("cannot be read: ") + std::strerror(errno != 0 ? errno : EIO)};
    // A file that parses but holds an array or a scalar also fails here, and the parser's reason
    // is passed on.
    auto parsed = json::parseObjectExplained(*text);
    if (!parsed.object) return {ReadStatus::unusable, {}, std::move(parsed.error)};
    return {ReadStatus::ok, std::move(*parsed.object), {}};
}

WriteResult write(const json::Value& settings) {
    WriteResult result;
    // Strict: a hook path that is not valid UTF-8 must fail here, not be written repaired.
    const auto text = json::dumpPrettyStrict(settings);
    if (!text) {
        result.error = "the settings could not be serialised as JSON";
        return result;
    }
    // From here on any failure comes from the file system, not from the object; callers tell the
    // two apart by serialised.
    result.serialised = true;
    if (!fs::makeDirectories(claudeFolder())) {
        result.error = "could not create " + claudeFolder();
        return result;
    }
    const std::string path = settingsPath();
    // The backup is taken only while none exists, so it keeps the file as first found. A failed
    // read or copy is ignored and the write goes on.
    if (fs::exists(path) && !fs::exists(backupPath())) {
        // The user's own settings may hold secrets: the copy is for their eyes only.
        if (const auto original = fs::readFile(path)) (void)fs::replaceFile(backupPath(), *original, 0600);
    }
    // A trailing newline follows the pretty-printed text; ok and error come straight from the file
    // layer's result.
    const auto written = fs::writeFileKeepingMode(path, *text + "\n");
    result.ok = written.ok;
    result.error = written.error;
    return result;
}

bool isArrayOfObjects(const json::Value& value) {
    return value.is_array() &&
           std::all_of(value.begin(), value.end(), [](const json::Value& item) { return item.is_object(); });
}

std::string quotedPath(std::string_view path) {
    return "'" + quotedBody(path) + "'";
}

std::string hookCommand(std::string_view hookPath, std::optional<std::string_view> profile) {
    // The profile is appended unquoted, so a profile containing a blank becomes several words for
    // commandWords.
    std::string command = quotedPath(hookPath);
    if (profile) {
        command += " --profile ";
        command += *profile;
    }
    return command;
}

bool commandRunsHook(std::string_view command, std::string_view hookPath) {
    return hookArguments(command, hookPath).has_value();
}

std::optional<std::string_view> hookArguments(std::string_view command, std::string_view hookPath) {
    // The forms are tried in order: fully quoted, raw, then the quoted body without outer quotes;
    // the first found wins. The result views into command, so it is valid only while that text
    // lives. For hook /a/h and command '/a/h' --profile x, the result is " --profile x".
    for (const std::string& form : {quotedPath(hookPath), std::string(hookPath), quotedBody(hookPath)}) {
        if (const size_t at = command.find(form); at != std::string_view::npos) return command.substr(at + form.size());
    }
    return std::nullopt;
}

std::vector<std::string_view> commandWords(std::string_view command) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < command.size()) {
        // Skips a run of blanks, so "a  b" yields a and b, and trailing blanks end the loop with
        // no empty word.
        const size_t start = command.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const size_t end = std::min(command.find(' ', start), command.size());
        words.push_back(command.substr(start, end - start));
        at = end;
    }
    return words;
}

std::optional<std::string> profileArgument(std::string_view command) {
    const auto words = commandWords(command);
    // i + 1 < size keeps a final --profile with no word after it from matching, and never
    // underflows on an empty list. For example, "h --profile p" gives p.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "--profile") return std::string(words[i + 1]);
    }
    return std::nullopt;
}

}  // namespace tervix::app::ClaudeSettings
