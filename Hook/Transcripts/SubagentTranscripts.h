#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Hook/Sessions/SessionState.h"
#include "Hook/Transcripts/Transcript.h"

// Claude Code writes the model calls of a session's subagents, and of its compactions, to
// transcripts of their own in a folder beside the session's transcript. Each is accounted like
// the session's own: from where the previous read of that file stopped.
namespace tervix::SubagentTranscripts {

// `<folder>/<session transcript name without ".jsonl">/subagents`.
std::string folderBeside(std::string_view transcriptPath);

// The "agent-*.jsonl" files in that folder and every agent transcript read before, once each,
// in path order.
std::vector<std::string> filesOf(const SessionState& state, std::string_view transcriptPath);

// Keeps a subagent's transcript in the session's list, to be read from its start when new.
void remember(SessionState& state, std::string_view file);

// Adds what each file holds past its stored offset to `summary`. Gives the offset where each
// file's read stopped; a file that could not be read is left out.
std::map<std::string, std::int64_t> readNew(const SessionState& state, const std::vector<std::string>& files,
                                            TranscriptSummary& summary);

}  // namespace tervix::SubagentTranscripts
