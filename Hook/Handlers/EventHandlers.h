#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Hook/ControlPlane/ObserveClient.h"
#include "Hook/Events/EventRecord.h"
#include "Hook/Events/Outcome.h"
#include "Hook/Sessions/SessionState.h"
#include "Hook/Transcripts/Transcript.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"

// The router's handlers and the helpers they share, for the files that make up the router.
namespace tervix::EventRouter {

// The router's log channel ("hook.router"), created on first use; only tool-use decisions write.
const platform::Logger& logger();

// The record's `session_id` when it is a string that can name a state file; "" otherwise,
// so an id holding "/" or NUL, or equal to "." or "..", opens and touches nothing.
std::string sessionIDOf(const Record& data);
[[nodiscard]] bool isUsableSessionID(std::string_view sessionID);
// The string member `key` of an object, `fallback` when it is missing or not a string.
std::string stringMember(const platform::json::Value& object, std::string_view key, std::string fallback = "");
// Tools that write the file they name.
[[nodiscard]] bool isFileWrite(std::string_view toolName);

// Session start and the session load every other handler does first.
Outcome handleSessionStart(const Record& data, const ObserveClient& client);
std::optional<SessionState> loadStateFresh(std::string_view sessionID, const Record* lazyData,
                                           const ObserveClient& client);
void refreshDailyRunIfStale(SessionState& state, const ObserveClient& client);

// Tool use, tool results, sub-agents, teammates, stop and compaction.
Outcome handlePreToolUse(const Record& data, const ObserveClient& client);
Outcome handlePostToolUse(const Record& data, const ObserveClient& client);
Outcome handlePostToolUseFailure(const Record& data, const ObserveClient& client);
Outcome handleSubagentStart(const Record& data, const ObserveClient& client);
Outcome handleSubagentStop(const Record& data, const ObserveClient& client);
Outcome handleTeammateIdle(const Record& data, const ObserveClient& client);
Outcome handleStop(const Record& data, const ObserveClient& client);
Outcome handleSessionEnd(const Record& data, const ObserveClient& client);
Outcome handlePreCompact(const Record& data, const ObserveClient& client);

// Records one step of the session's run at position span_count, then advances and saves it.
void emitStep(SessionState& state, std::string_view kind, const platform::json::Value& payload,
              const ObserveClient& client);
void emitGuardDecision(SessionState& state, std::string_view toolName, std::string_view action,
                       const std::vector<std::string>& violations, std::string_view rule, const ObserveClient& client);

// Reports a turn whose cost is above the control plane's cost cap, once per session state.
void reconcileStopCost(SessionState& state, const std::optional<TranscriptSummary>& summary,
                       const ObserveClient& client);

// Short texts that describe a tool call and its result.
std::string summarizeToolInput(std::string_view toolName, const platform::json::Value& input);
std::string summarizeToolOutput(std::string_view toolName, const platform::json::Value& response);
// Strings cut to `maxChars` characters and arrays to 50 elements, at every level.
platform::json::Value truncateJSON(const platform::json::Value& value, std::size_t maxChars);

// "now" as the reports write it: UTC with milliseconds.
std::string timestamp(const ObserveClient& client);

}  // namespace tervix::EventRouter
