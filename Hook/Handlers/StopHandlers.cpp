#include <set>

#include "Hook/Handlers/EventHandlers.h"
#include "Hook/Handlers/StopAccounting.h"
#include "Hook/Sessions/SessionStore.h"
#include "Hook/Transcripts/SubagentTranscripts.h"
#include "Hook/Transcripts/Transcript.h"
#include "Platform/Text/AsciiCase.h"

namespace tervix::EventRouter {
namespace json = platform::json;

namespace {

// Stop from step 2 on, for a session whose state has a run.
Outcome stopSession(SessionState state, const std::string& sessionID, const Record& data, const ObserveClient& client) {
    const std::string transcriptPath = json::getString(data, "transcript_path").value_or("");
    if (!client.configuration().isConfigured()) {
        SessionStore::remove(sessionID);
        return Outcome::proceed();
    }

    std::optional<TranscriptSummary> summary;
    if (!transcriptPath.empty()) {
        summary = Transcript::parse(transcriptPath, state.transcript_offset);
        // The end of the last whole line read, not the file's size now: lines written since the
        // read, or still being written, are read by the next Stop.
        if (summary->nextOffset) state.transcript_offset = *summary->nextOffset;
        const auto offsets =
            SubagentTranscripts::readNew(state, SubagentTranscripts::filesOf(state, transcriptPath), *summary);
        for (const auto& [file, offset] : offsets)
            state.subagent_transcript_offsets.insert_or_assign(file, offset);
    }
    const std::int64_t spansAtStart = state.span_count;

    const std::set<std::string> reported = StopAccounting::reportNewCalls(state, summary, client);
    const json::Value payload = StopAccounting::stopPayload(state, summary, spansAtStart);
    reconcileStopCost(state, summary, client);
    emitStep(state, "stop", payload, client);

    if (state.is_daily_session) {
        (void)SessionStore::save(state);
    } else {
        (void)client.completeRun(state.run_id, payload, "success", "", {});
        (void)SessionStore::save(StopAccounting::closedSession(state, reported));
    }
    return Outcome::proceed();
}

}  // namespace

Outcome handleStop(const Record& data, const ObserveClient& client) {
    const std::string sessionID = sessionIDOf(data);
    std::optional<SessionState> state = loadStateFresh(sessionID, &data, client);
    if (!state || state->run_id.empty()) return Outcome::proceed();
    return stopSession(std::move(*state), sessionID, data, client);
}

Outcome handleSessionEnd(const Record& data, const ObserveClient& client) {
    const std::string sessionID = sessionIDOf(data);
    if (sessionID.empty()) return Outcome::proceed();
    // Only a session that is still there: no lazy start, and an undecodable file stays as it is.
    const std::optional<SessionState> state = SessionStore::load(sessionID);
    if (!state || state->run_id.empty()) return Outcome::proceed();
    return handleStop(data, client);
}

Outcome handlePreCompact(const Record& data, const ObserveClient& client) {
    const std::string sessionID = sessionIDOf(data);
    std::optional<SessionState> state = loadStateFresh(sessionID, &data, client);
    if (!state || state->run_id.empty()) return Outcome::proceed();

    json::Value payload = json::Value::object();
    if (const json::Value* preTokens = json::member(data, "pre_tokens")) payload["pre_tokens"] = *preTokens;
    emitStep(*state, "pre_compact", payload, client);

    const TervixHookConfig& config = client.configuration();
    if (config.apiUrl.empty() || config.apiKey.empty() || config.agentSlug.empty()) return Outcome::proceed();
    const auto answer =
        client.checkPolicy("claude-code", "claude-code:precompact", state->run_id, std::nullopt, "", "");
    // No answer lets compaction go ahead: there is no fail default for it.
    if (!answer) return Outcome::proceed();

    const std::string action = platform::text::asciiLowercased(answer->action);
    const std::string& reason = answer->reason;
    if (action == "block") {
        emitGuardDecision(*state, "PreCompact", "precompact_block",
                          {reason.empty() ? "Budget policy blocked compaction" : reason}, "server-side", client);
        return Outcome::deny("PreCompact", "Tervix policy blocked compaction: " +
                                               (reason.empty() ? std::string("budget threshold exceeded") : reason));
    }
    if (action == "warn") {
        emitGuardDecision(*state, "PreCompact", "precompact_warn", {reason.empty() ? "Budget policy warning" : reason},
                          "server-side", client);
        return Outcome::ask("PreCompact", "Tervix budget warning before compaction: " +
                                              (reason.empty() ? std::string("approaching budget threshold") : reason));
    }
    return Outcome::proceed();
}

}  // namespace tervix::EventRouter
