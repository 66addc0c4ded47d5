#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Log/Log.h"
#include "Shared/HooksProfile.h"

// What the Cursor and Copilot installers share: the command they write and the events the
// hooks profile lets them wire.
namespace tervix::AdapterInstall {

// One event a tool can wire and the Claude Code event whose profile switch governs it.
struct InstallableEvent {
    std::string_view name;
    std::string_view profileSwitch;
};

// The shell command a tool runs for its events: the program's path in single quotes, then
// " --app <app> --profile <app>". A quote inside the path is written '\'' so the shell still
// reads one word; a path without a quote comes out unchanged.
std::string hookCommand(std::string_view binaryPath, std::string_view app);

// The events to wire, in the order of `events`: all without a profile entry or without an
// events table, none when the entry is disabled, else those whose switch maps to true.
std::vector<std::string_view> selectEvents(const std::optional<HooksProfile::Tool>& profile,
                                           std::span<const InstallableEvent> events);

// Writes a tool's hooks file through a temporary file and rename, keeping its mode and any
// symbolic link, and logs the outcome on the tool's channel; a failed write is also told on
// standard error. False when there is no content (it could not be serialised) or the write failed.
bool writeHooksFile(const platform::Logger& logger, const std::string& file, const std::optional<std::string>& content,
                    std::string_view failedFormat, std::string_view installedFormat);

}  // namespace tervix::AdapterInstall
