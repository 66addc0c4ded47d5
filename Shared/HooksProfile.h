#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json/Json.h"

// Per-tool hook profile from the "hooks" member of ~/.tervix/guard-effective.json: whether a
// coding tool's hooks are wired at all, which events, and which tools the pre-tool hook watches.
namespace tervix::HooksProfile {

struct Tool {
    bool enabled = true;
    std::optional<std::map<std::string, bool>> events;
    std::optional<std::vector<std::string>> matchers;

    friend bool operator==(const Tool&, const Tool&) = default;
};

// The entry of `tool` in a parsed guard-effective document, or nothing.
std::optional<Tool> fromGuardEffective(const platform::json::Value& document, std::string_view tool);

// Reads the current user's guard-effective file on every call. Never fails, logs nothing.
std::optional<Tool> load(std::string_view tool);

}  // namespace tervix::HooksProfile
