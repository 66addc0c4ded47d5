#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tervix::platform::json {

using Value = nlohmann::json;  // objects keep their keys in byte order

// Deeper nesting than this is malformed input rather than a risk to the stack.
inline constexpr int kMaxDepth = 512;

// Any JSON value, or nothing for malformed text. Never throws.
[[nodiscard]] std::optional<Value> parse(std::string_view text);
// Only a JSON object counts.
[[nodiscard]] std::optional<Value> parseObject(std::string_view text);

// parseObject that says why the text was refused: the parser's position and reason, without
// the text it last read (which may be part of a secret), or that the top level is no object.
struct ObjectParse {
    std::optional<Value> object;
    std::string error;
};
[[nodiscard]] ObjectParse parseObjectExplained(std::string_view text);

// Typed member getters that never throw; a member of another type is absent.
[[nodiscard]] std::optional<std::string> getString(const Value& object, std::string_view key);
[[nodiscard]] std::optional<bool> getBool(const Value& object, std::string_view key);
// The one integer rule: JSON integers within int64, and floats with no fraction within
// int64. Fractions and out-of-range values are of the wrong type.
[[nodiscard]] std::optional<std::int64_t> getInt(const Value& object, std::string_view key);
[[nodiscard]] std::optional<std::int64_t> asInt(const Value& value);
[[nodiscard]] std::optional<double> getNumber(const Value& object, std::string_view key);
[[nodiscard]] const Value* getObject(const Value& object, std::string_view key);
[[nodiscard]] const Value* getArray(const Value& object, std::string_view key);
// An array whose items are all strings; any other item makes the member of the wrong type.
[[nodiscard]] std::optional<std::vector<std::string>> getStringArray(const Value& object, std::string_view key);
[[nodiscard]] const Value* member(const Value& object, std::string_view key);

// Compact output with sorted keys; "/" written as "\/"; invalid UTF-8 replaced, never thrown.
[[nodiscard]] std::string dumpCompact(const Value& value);
// Compact output with sorted keys and "/" left as is.
[[nodiscard]] std::string dumpCompactPlain(const Value& value);
// Pretty output with sorted keys, two-space indentation.
[[nodiscard]] std::string dumpPretty(const Value& value);

}  // namespace tervix::platform::json
