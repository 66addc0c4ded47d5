#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Hook/ObserveClient.h"
#include "Hook/SessionState.h"
#include "Hook/Transcript.h"
#include "Platform/Json/Json.h"

// What one Stop reports from the transcript part it read.
namespace tervix::StopAccounting {

// Posts the calls of today (UTC, by the client's clock) whose message ids the run has not
// reported yet, then records their ids as reported, whether or not the post got through.
void reportNewCalls(const std::string& runID, const std::optional<TranscriptSummary>& summary,
                    const ObserveClient& client);

// The stop step's payload and the run's result: totals when a transcript was read, the Cowork
// members for a Cowork session.
platform::json::Value stopPayload(const SessionState& state, const std::optional<TranscriptSummary>& summary,
                                  std::int64_t spansAtStart);

ObserveLLMCall observeCall(const LlmCallData& call);

}  // namespace tervix::StopAccounting
