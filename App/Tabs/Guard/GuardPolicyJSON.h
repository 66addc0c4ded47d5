#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "App/Tabs/Kit/AnyJSON.h"
#include "Platform/Json/Json.h"

namespace tervix::app {

// The policy mirror as the Guard tab reads it; other keys are ignored.
struct GuardPolicyJSON {
    std::optional<std::string> agent_slug;
    std::optional<std::string> etag;
    std::optional<std::int64_t> policy_version;
    std::optional<std::vector<std::string>> block_domains;
    std::optional<std::vector<std::string>> block_processes;
    std::optional<std::vector<std::string>> allow_processes;
    std::optional<std::vector<std::string>> blocked_users;
    std::optional<std::vector<AnyJSON>> redirect_rules;
    std::optional<AnyJSON> config;
    std::optional<AnyJSON> guard_config;
    std::optional<AnyJSON> claude_code_hooks;
    std::optional<AnyJSON> cowork_policy;

    // Nothing when the top level is not an object or a listed key has another type.
    [[nodiscard]] static std::optional<GuardPolicyJSON> decode(const platform::json::Value& json);
};

}  // namespace tervix::app
