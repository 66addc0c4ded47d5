#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/Tabs/Kit/AnyJSON.h"
#include "Platform/Json/Json.h"

// Reads the optional members of a decoded JSON object the way the inspection tabs decode their
// files: a missing member or a JSON null leaves the field absent, a member of another type fails
// the whole file (each reader answers false).
namespace tervix::app::jsonfields {

using platform::json::Value;

// The member, or nullptr when it is missing or null.
[[nodiscard]] inline const Value* present(const Value& object, std::string_view key) {
    const Value* member = platform::json::member(object, key);
    return member && !member->is_null() ? member : nullptr;
}

[[nodiscard]] inline bool read(const Value& object, std::string_view key, std::optional<std::string>& out) {
    const Value* member = present(object, key);
    if (!member) return true;
    if (!member->is_string()) return false;
    out = member->get<std::string>();
    return true;
}

[[nodiscard]] inline bool read(const Value& object, std::string_view key, std::optional<std::int64_t>& out) {
    const Value* member = present(object, key);
    if (!member) return true;
    out = platform::json::asInt(*member);
    return out.has_value();
}

[[nodiscard]] inline bool read(const Value& object, std::string_view key, std::optional<AnyJSON>& out) {
    if (const Value* member = present(object, key)) out = AnyJSON::from(*member);
    return true;
}

[[nodiscard]] inline bool textList(const Value& json, std::vector<std::string>& out) {
    if (!json.is_array()) return false;
    for (const auto& item : json) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

[[nodiscard]] inline bool read(const Value& object, std::string_view key,
                               std::optional<std::vector<std::string>>& out) {
    const Value* member = present(object, key);
    if (!member) return true;
    out.emplace();
    return textList(*member, *out);
}

[[nodiscard]] inline bool read(const Value& object, std::string_view key, std::optional<std::vector<AnyJSON>>& out) {
    const Value* member = present(object, key);
    if (!member) return true;
    if (!member->is_array()) return false;
    out.emplace();
    for (const auto& item : *member)
        out->push_back(AnyJSON::from(item));
    return true;
}

// A map from text to values that `element` reads (false for a value of another type).
template <typename T, typename Element>
[[nodiscard]] bool readMap(const Value& object, std::string_view key, std::optional<std::map<std::string, T>>& out,
                           Element element) {
    const Value* member = present(object, key);
    if (!member) return true;
    if (!member->is_object()) return false;
    out.emplace();
    for (const auto& [name, item] : member->items()) {
        T value;
        if (!element(item, value)) return false;
        out->emplace(name, std::move(value));
    }
    return true;
}

}  // namespace tervix::app::jsonfields
