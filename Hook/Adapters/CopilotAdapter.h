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

// Serves Copilot's hook interface: its payloads in, its replies out, and our own hooks file.
namespace tervix::CopilotAdapter {

// The events install can wire, in file order, each with the profile switch that governs it.
inline constexpr std::array<AdapterInstall::InstallableEvent, 10> installedEvents{{
    {"sessionStart", "SessionStart"},
    {"userPromptSubmitted", "UserPromptSubmit"},
    {"preToolUse", "PreToolUse"},
    {"postToolUse", "PostToolUse"},
    {"postToolUseFailure", "PostToolUse"},
    {"subagentStart", "SubagentStop"},
    {"subagentStop", "SubagentStop"},
    {"agentStop", "Stop"},
    {"sessionEnd", "SessionEnd"},
    {"notification", "Notification"},
}};

// A Copilot payload as the router's event record, in Claude Code's vocabulary. Never fails.
// Copilot's camelCase payloads carry no event name: `installedEvent` (the event the command was
// installed for) names it when the payload does not.
NormalizedEvent normalize(const platform::json::Value& payload, std::string_view installedEvent = {});

// The event whose reply shape Copilot expects: the payload's hook_event_name, else the event
// the command was installed for.
std::string replyEvent(const platform::json::Value& payload, std::string_view installedEvent);

// The router's outcome in Copilot's reply shape for `copilotEvent`.
AdapterReply render(const EventRouter::Outcome& outcome, std::string_view copilotEvent);

// The whole hooks file for the selected events, each entry running `command` with its own
// event named; `disableAll` when the profile switched Copilot off. Nothing when it cannot be
// serialised.
std::optional<std::string> hooksFileContent(std::span<const std::string_view> events, bool disableAll,
                                            const std::string& command);

// Writes ~/.copilot/hooks/tervix.json for the program at `binaryPath`; true when written.
bool install(const std::string& binaryPath);

}  // namespace tervix::CopilotAdapter
