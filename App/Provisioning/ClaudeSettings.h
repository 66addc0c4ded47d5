#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json/Json.h"

// Claude Code's user settings file as the hook installer and the settings migrator read and
// write it, and the hook command they put into it, so both read and write one file alike.
namespace tervix::app::ClaudeSettings {

// ~/.claude/settings.json and its one-time backup beside it.
[[nodiscard]] std::string settingsPath();
[[nodiscard]] std::string backupPath();

// Every read-modify-write of the settings file in this process holds this lock, so an install
// and a migration running at once cannot overwrite each other's entries.
[[nodiscard]] std::unique_lock<std::mutex> lockForEditing();

enum class ReadStatus { ok, missing, unusable };

struct ReadResult {
    ReadStatus status = ReadStatus::missing;
    platform::json::Value settings;  // the object, when status is ok
    std::string error;               // why the file is unusable, for a log line
};

// The settings object; `unusable` when the file exists but cannot be read, is not JSON or does
// not hold an object, with the reason (the read error, or where and why the parse failed).
[[nodiscard]] ReadResult read();

struct WriteResult {
    bool ok = false;
    bool serialised = false;  // false when the object could not be turned into text
    std::string error;        // why, for a log line
};

// Writes the whole object pretty-printed with sorted keys. The first write that finds the file
// present copies it to the backup, which is never refreshed; the file is replaced whole, through
// a symbolic link and keeping its mode, so a failed write never leaves Claude Code without it.
[[nodiscard]] WriteResult write(const platform::json::Value& settings);

// The hook path as one POSIX shell word: single quotes around it, each "'" written as '\''.
[[nodiscard]] std::string quotedPath(std::string_view path);

// The quoted hook path, then " --profile <profile>" when there is a profile.
[[nodiscard]] std::string hookCommand(std::string_view hookPath, std::optional<std::string_view> profile);

// Whether `command` runs the hook at `hookPath`, written plainly or quoted as above.
[[nodiscard]] bool commandRunsHook(std::string_view command, std::string_view hookPath);

// The text after the hook at `hookPath` in `command` (its arguments), found quoted as above
// before plainly; nothing when `command` does not run it. A bundle path may itself hold
// " --profile ", so a profile is read from here, not from the whole command.
[[nodiscard]] std::optional<std::string_view> hookArguments(std::string_view command, std::string_view hookPath);

// The words of a command split at blanks (U+0020 only), runs of blanks giving no empty word.
[[nodiscard]] std::vector<std::string_view> commandWords(std::string_view command);

// The word after the first "--profile" word that has a word after it.
[[nodiscard]] std::optional<std::string> profileArgument(std::string_view command);

// A JSON array whose every item is an object (an empty array included): the only shape of
// event and group lists the installer and the migrator edit.
[[nodiscard]] bool isArrayOfObjects(const platform::json::Value& value);

// Older installations ran the hook through this command text.
inline constexpr std::string_view kLegacyCommand = "claude-code hook";

}  // namespace tervix::app::ClaudeSettings
