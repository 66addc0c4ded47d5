#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Hook/Sessions/AnyCodable.h"

namespace tervix {

// What tvx-hook remembers about one coding-agent session between its short-lived runs.
struct SessionState {
    std::string session_id;
    std::string run_id;
    std::string workflow_id;
    std::string cowork_session_id;
    std::string started_at;
    std::string cwd;
    std::string model;
    std::int64_t span_count = 0;
    bool is_cowork = false;
    std::map<std::string, AnyCodable> pending_subagent_spans;
    std::vector<std::string> modified_files;
    std::vector<std::string> recorded_llm_ids;
    bool is_daily_session = false;
    std::int64_t transcript_offset = 0;
    bool cost_overage_emitted = false;
    // Where the accounting of each subagent transcript stopped, by path. Written only when
    // non-empty, so a session without subagents keeps the fifteen-key file.
    std::map<std::string, std::int64_t> subagent_transcript_offsets;

    // Compact JSON, keys in byte order at every level, "/" escaped, no trailing line feed.
    [[nodiscard]] std::string encode() const;
    // Every one of the fifteen keys must be present with its type; otherwise there is no state.
    // The subagent offsets may be absent, but when present they must be an object of integers.
    [[nodiscard]] static std::optional<SessionState> decode(std::string_view text);

    friend bool operator==(const SessionState&, const SessionState&) = default;
};

}  // namespace tervix
