#pragma once

#include <string>

#include "Platform/Json/Json.h"

// Transcript records in the shape Claude Code writes them, for turn `turn` of a session.
namespace tervix::testing::claudecode {

// The fields every line carries beside its record.
inline void stamp(platform::json::Value& record, const std::string& uuid, const std::string& sessionId,
                  const std::string& timestamp) {
    record["uuid"] = uuid;
    record["sessionId"] = sessionId;
    record["timestamp"] = timestamp;
    record["cwd"] = "/sessions/brave-otter/mnt/outputs";
    record["version"] = "2.0.31";
}

inline platform::json::Value prompt(const std::string& text) {
    return {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
}

// One line of an answer: Claude Code writes one per content block, each repeating the
// message's id, model and whole usage.
inline platform::json::Value answer(const std::string& turn, platform::json::Value block, platform::json::Value usage) {
    return {{"type", "assistant"},
            {"requestId", "req_" + turn},
            {"message",
             {{"id", "msg_" + turn},
              {"type", "message"},
              {"role", "assistant"},
              {"model", "claude-sonnet-4-5-20250929"},
              {"content", platform::json::Value::array({std::move(block)})},
              {"usage", std::move(usage)}}}};
}

// The output of the tool the answer of `turn` called.
inline platform::json::Value toolResult(const std::string& turn, const std::string& output) {
    return {{"type", "user"},
            {"message",
             {{"role", "user"},
              {"content", platform::json::Value::array(
                              {{{"type", "tool_result"}, {"tool_use_id", "toolu_" + turn}, {"content", output}}})}}}};
}

inline platform::json::Value toolUse(const std::string& turn, const std::string& command) {
    return {{"type", "tool_use"}, {"id", "toolu_" + turn}, {"name", "Bash"}, {"input", {{"command", command}}}};
}

}  // namespace tervix::testing::claudecode
