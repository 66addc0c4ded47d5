#include "Hook/Handlers/EventHandlers.h"
#include "Hook/Handlers/StopAccounting.h"
#include "Hook/Sessions/SessionStore.h"

namespace tervix::EventRouter {
namespace json = platform::json;

namespace {

constexpr std::string_view kAgentType = "claude-code";

// The run a session reports to, as the control plane handed it out.
struct OpenedRun {
    std::string runId;
    std::string workflowId;
    std::string startedAt;
    bool daily = false;
};

// What a session learns from another session working in the same folder.
struct CoworkLink {
    std::string coworkSessionID;
    std::string parentRunID;
};

// Links the new session to a peer in the same folder, marking the peer the first time.
std::optional<CoworkLink> linkCoworkPeer(std::string_view cwd, std::string_view sessionID) {
    if (cwd.empty()) return std::nullopt;
    auto peer = SessionStore::findCoworkPeer(cwd, sessionID);
    if (!peer) return std::nullopt;
    CoworkLink link{peer->cowork_session_id.empty() ? peer->session_id : peer->cowork_session_id, peer->run_id};
    if (!peer->is_cowork) {
        peer->is_cowork = true;
        peer->cowork_session_id = link.coworkSessionID;
        (void)SessionStore::save(*peer);
    }
    return link;
}

std::optional<OpenedRun> openDailyRun(const ObserveClient& client) {
    const std::string& slug = client.configuration().agentSlug;
    if (slug.empty()) return std::nullopt;
    auto result = client.startDailyRun(slug, kAgentType, "");
    if (!result || result->runId.empty()) return std::nullopt;
    return OpenedRun{result->runId, result->workflowId, result->startedAt, true};
}

OpenedRun openSessionRun(const Record& data, std::string_view sessionID, const std::string& source,
                         const std::string& cwd, const std::string& model, const std::optional<CoworkLink>& cowork,
                         const ObserveClient& client) {
    const json::Value inputs = {{"cwd", cwd}, {"source", source}};
    json::Value metadata = {
        {"source", "claude_code"}, {"model", model}, {"permission_mode", stringMember(data, "permission_mode")}};
    if (cowork) {
        metadata["is_cowork"] = true;
        metadata["cowork_session_id"] = cowork->coworkSessionID;
        if (!cowork->parentRunID.empty()) metadata["cowork_parent_run_id"] = cowork->parentRunID;
    }
    auto result = client.startRun(kAgentType, "session:" + source, inputs, metadata, sessionID, "");
    if (!result) return {};
    return OpenedRun{result->runId, result->workflowId, result->startedAt, false};
}

}  // namespace

Outcome handleSessionStart(const Record& data, const ObserveClient& client) {
    const std::string sessionID = sessionIDOf(data);
    if (sessionID.empty()) return Outcome::proceed();
    // File ages are wall-clock facts, so they are judged by the wall clock.
    SessionStore::cleanupStale();

    const auto existing = SessionStore::load(sessionID);
    if (existing && !existing->run_id.empty()) return Outcome::proceed();

    const std::string source = stringMember(data, "source", "startup");
    const std::string cwd = stringMember(data, "cwd");
    const std::string model = stringMember(data, "model");
    const auto cowork = linkCoworkPeer(cwd, sessionID);

    if (!client.configuration().isConfigured()) return Outcome::proceed();
    OpenedRun run = openDailyRun(client).value_or(OpenedRun{});
    if (run.runId.empty()) run = openSessionRun(data, sessionID, source, cwd, model, cowork, client);
    if (run.runId.empty()) return Outcome::proceed();

    SessionState state;
    state.session_id = sessionID;
    state.run_id = run.runId;
    state.workflow_id = run.workflowId;
    state.cowork_session_id = cowork ? cowork->coworkSessionID : "";
    state.started_at = run.startedAt.empty() ? timestamp(client) : run.startedAt;
    state.cwd = cwd;
    state.model = model;
    state.is_cowork = cowork.has_value();
    state.is_daily_session = run.daily;
    // A session whose earlier run is complete counts on from where that run stopped.
    if (existing) StopAccounting::carryAccounting(*existing, state);
    (void)SessionStore::save(state);

    const json::Value payload = {{"source", source}, {"cwd", cwd}, {"model", model}, {"is_cowork", state.is_cowork}};
    emitStep(state, "session_start", payload, client);
    return Outcome::proceed();
}

bool isUsableSessionID(std::string_view sessionID) {
    return sessionID != "." && sessionID != ".." && sessionID.find('/') == std::string_view::npos &&
           sessionID.find('\0') == std::string_view::npos;
}

std::string sessionIDOf(const Record& data) {
    std::string id = json::getString(data, "session_id").value_or("");
    return isUsableSessionID(id) ? id : std::string();
}

std::optional<SessionState> loadStateFresh(std::string_view sessionID, const Record* lazyData,
                                           const ObserveClient& client) {
    if (sessionID.empty() || !isUsableSessionID(sessionID)) return std::nullopt;
    if (auto state = SessionStore::load(sessionID); state && !state->run_id.empty()) {
        refreshDailyRunIfStale(*state, client);
        return state;
    }
    // Where no state can be kept, a session started here would be forgotten at once and every
    // event would open a run of its own.
    if (lazyData == nullptr || !SessionStore::canKeepState()) return std::nullopt;
    (void)handleSessionStart(*lazyData, client);
    return SessionStore::load(sessionID);
}

}  // namespace tervix::EventRouter
