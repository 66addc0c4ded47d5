#pragma once

#include <string_view>

#include "Platform/Json/Json.h"

namespace tervix {

// A payload member copied unchanged whatever its JSON type, or `fallback` when it is absent.
inline platform::json::Value memberOr(const platform::json::Value& payload, std::string_view key,
                                      platform::json::Value fallback) {
    const platform::json::Value* value = platform::json::member(payload, key);
    if (value != nullptr) return *value;
    return fallback;
}

}  // namespace tervix
