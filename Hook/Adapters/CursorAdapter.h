#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Hook/Adapters/AdapterInstall.h"
#include "Hook/Adapters/AdapterTypes.h"
#include "Hook/Events/Outcome.h"
#include "Platform/Json/Json.h"

// Serves Cursor's hook interface: its payloads in, its replies out, and its user hooks file.
namespace tervix::CursorAdapter {

// The events install can wire, in file order, each with the profile switch that governs it.
inline constexpr std::array<AdapterInstall::InstallableEvent, 12> installedEvents{{
    {"sessionStart", "SessionStart"},
    {"beforeSubmitPrompt", "UserPromptSubmit"},
    {"preToolUse", "PreToolUse"},
    {"postToolUse", "PostToolUse"},
    {"beforeShellExecution", "PreToolUse"},
    {"afterShellExecution", "PostToolUse"},
    {"beforeMCPExecution", "PreToolUse"},
    {"afterAgentResponse", "Notification"},
    {"subagentStart", "SubagentStop"},
    {"subagentStop", "SubagentStop"},
    {"stop", "Stop"},
    {"sessionEnd", "SessionEnd"},
}};

// A Cursor payload as the router's event record, in Claude Code's vocabulary. Never fails.
NormalizedEvent normalize(const platform::json::Value& payload);

// The router's outcome in Cursor's reply shape for the event as Cursor named it.
AdapterReply render(const EventRouter::Outcome& outcome, std::string_view cursorEvent);

// The new hooks file: the old file's foreign entries and other top-level members carried over,
// ours appended once per event, "version" 1. Nothing when it cannot be serialised.
std::optional<std::string> hooksFileContent(const std::optional<std::string>& oldText,
                                            std::span<const std::string_view> events, const std::string& command);

// Wires Cursor to the program at `binaryPath` in ~/.cursor/hooks.json; true when written.
bool install(const std::string& binaryPath);

}  // namespace tervix::CursorAdapter
