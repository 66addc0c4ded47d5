#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "Hook/ControlPlane/ObserveClient.h"
#include "Hook/Sessions/SessionState.h"
#include "Hook/Transcripts/Transcript.h"
#include "Platform/Json/Json.h"

// What one Stop reports from the transcript part it read.
namespace tervix::StopAccounting {

// Posts the calls of today (UTC, by the client's clock) whose message ids neither the session's
// run nor its previous run has reported, each id once, then records them as reported to the run,
// whether or not the post got through. Gives the ids the run has reported.
std::set<std::string> reportNewCalls(const SessionState& state, const std::optional<TranscriptSummary>& summary,
                                     const ObserveClient& client);

// Where a session's accounting stopped, carried from one of its runs to the next so that each
// model call is reported in one run only.
void carryAccounting(const SessionState& from, SessionState& to);

// What a session keeps once its own run is complete: its accounting, and no run, so that its
// next event opens a new run that counts on from there.
SessionState closedSession(const SessionState& state, const std::set<std::string>& reported);

// The stop step's payload and the run's result: totals when a transcript was read, the Cowork
// members for a Cowork session.
platform::json::Value stopPayload(const SessionState& state, const std::optional<TranscriptSummary>& summary,
                                  std::int64_t spansAtStart);

ObserveLLMCall observeCall(const LlmCallData& call);

}  // namespace tervix::StopAccounting
