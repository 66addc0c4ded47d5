#pragma once

#include <string>
#include <string_view>

#include "CoworkWatcher/CoworkEvent.h"
#include "CoworkWatcher/ObserveClient.h"
#include "Platform/Json/Json.h"
#include "Platform/Time/Clock.h"

// Attaches a transcript to an observe run and reports its events into it. All state lives in
// the transcript's cursor entry (`fileState`), a JSON object whose missing or mistyped keys
// read as their defaults.
namespace tervix::coworkwatcher::RunReporting {

// Length of the prompt and response previews, in user-perceived characters.
inline constexpr std::size_t kPreviewLength = 2000;
// Message ids whose model call was sent, newest kept per transcript. The lines of one message
// are written together, so a repeat lies a few lines back; 200 leaves wide room and keeps the
// cursor entry small.
inline constexpr std::size_t kRecordedCallIDs = 200;

// "yyyy-MM-dd" in UTC, Gregorian with ASCII digits whatever the locale, so it can equal the
// control plane's date.
[[nodiscard]] std::string todayDateUTC(platform::Clock& clock);

// The daily run of `agentSlug`, else a run of the event's own session. On success `run_id`
// holds a non-empty run id; an answer without one stores "", which counts as no run.
void ensureRunStarted(const CoworkEvent& event, platform::json::Value& fileState, const ObserveClient& client,
                      std::string_view agentSlug);

[[nodiscard]] std::string stepNameForEvent(const CoworkEvent& event);

// Sends the event's step, then its model call and the run's completion where they apply.
// False when the step was not recorded: nothing further was sent for it. A step the control
// plane refuses for good is logged and passed over, and the event counts as reported.
[[nodiscard]] bool appendEventToRun(const CoworkEvent& event, std::string_view runID, platform::json::Value& fileState,
                                    const ObserveClient& client);

}  // namespace tervix::coworkwatcher::RunReporting
