#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Hook/Entry/CommandLine.h"
#include "Hook/Events/Outcome.h"
#include "Platform/Json/Json.h"

// tvx-hook's entry: install mode or one event in, one reply out.
namespace tervix::HookEntry {

struct Reply {
    std::optional<std::string> out;  // nothing: write nothing
    int status = 0;
};

using Router = std::function<EventRouter::Outcome(
    const platform::json::Value& data, const std::optional<std::string>& requestedProfile, std::string_view process)>;

// Hook mode for the whole of standard input. Empty input is answered without loading anything.
Reply runHookMode(const CommandLine& line, std::string_view input, const Router& route);

// Install mode: wires the tool named by line.installApp to `ownPath`.
Reply runInstallMode(const CommandLine& line, const std::string& ownPath);

// What a mode answers when everything else failed: the proceed reply of the tool in use, for
// the event `input` holds.
Reply fallbackReply(const CommandLine& line, std::string_view input);

}  // namespace tervix::HookEntry
