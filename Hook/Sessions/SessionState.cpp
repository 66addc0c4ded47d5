#include "Hook/Sessions/SessionState.h"

namespace tervix {
namespace json = platform::json;

namespace {

// Absent gives no offsets; present, it must be an object of integers.
std::optional<std::map<std::string, std::int64_t>> offsetMap(const json::Value& object, std::string_view key) {
    std::map<std::string, std::int64_t> out;
    if (json::member(object, key) == nullptr) return out;
    const json::Value* map = json::getObject(object, key);
    if (map == nullptr) return std::nullopt;
    for (const auto& [path, offset] : map->items()) {
        const auto value = json::asInt(offset);
        if (!value) return std::nullopt;
        out.emplace(path, *value);
    }
    return out;
}

}  // namespace

std::string SessionState::encode() const {
    json::Value spans = json::Value::object();
    for (const auto& [id, span] : pending_subagent_spans)
        spans[id] = span.encode();
    json::Value object = {
        {"session_id", session_id},
        {"run_id", run_id},
        {"workflow_id", workflow_id},
        {"cowork_session_id", cowork_session_id},
        {"started_at", started_at},
        {"cwd", cwd},
        {"model", model},
        {"span_count", span_count},
        {"is_cowork", is_cowork},
        {"pending_subagent_spans", std::move(spans)},
        {"modified_files", modified_files},
        {"recorded_llm_ids", recorded_llm_ids},
        {"is_daily_session", is_daily_session},
        {"transcript_offset", transcript_offset},
        {"cost_overage_emitted", cost_overage_emitted},
    };
    if (!subagent_transcript_offsets.empty()) object["subagent_transcript_offsets"] = subagent_transcript_offsets;
    return json::dumpCompact(object);
}

std::optional<SessionState> SessionState::decode(std::string_view text) {
    auto object = json::parseObject(text);
    if (!object) return std::nullopt;
    const json::Value& o = *object;
    auto session = json::getString(o, "session_id");
    auto run = json::getString(o, "run_id");
    auto workflow = json::getString(o, "workflow_id");
    auto cowork = json::getString(o, "cowork_session_id");
    auto started = json::getString(o, "started_at");
    auto cwd = json::getString(o, "cwd");
    auto model = json::getString(o, "model");
    auto spanCount = json::getInt(o, "span_count");
    auto isCowork = json::getBool(o, "is_cowork");
    const json::Value* spans = json::getObject(o, "pending_subagent_spans");
    auto modified = json::getStringArray(o, "modified_files");
    auto recorded = json::getStringArray(o, "recorded_llm_ids");
    auto daily = json::getBool(o, "is_daily_session");
    auto offset = json::getInt(o, "transcript_offset");
    auto overage = json::getBool(o, "cost_overage_emitted");
    auto subagentOffsets = offsetMap(o, "subagent_transcript_offsets");
    if (!subagentOffsets || !session || !run || !workflow || !cowork || !started || !cwd || !model || !spanCount ||
        !isCowork || spans == nullptr || !modified || !recorded || !daily || !offset || !overage) {
        return std::nullopt;
    }
    SessionState state;
    state.session_id = std::move(*session);
    state.run_id = std::move(*run);
    state.workflow_id = std::move(*workflow);
    state.cowork_session_id = std::move(*cowork);
    state.started_at = std::move(*started);
    state.cwd = std::move(*cwd);
    state.model = std::move(*model);
    state.span_count = *spanCount;
    state.is_cowork = *isCowork;
    for (const auto& [id, value] : spans->items())
        state.pending_subagent_spans.emplace(id, AnyCodable::decode(value));
    state.modified_files = std::move(*modified);
    state.recorded_llm_ids = std::move(*recorded);
    state.is_daily_session = *daily;
    state.transcript_offset = *offset;
    state.cost_overage_emitted = *overage;
    state.subagent_transcript_offsets = std::move(*subagentOffsets);
    return state;
}

}  // namespace tervix
