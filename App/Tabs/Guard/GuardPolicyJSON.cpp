/*
 * Decodes the guard policy mirror into a GuardPolicyJSON. Each listed key is read through
 * jsonfields::read in one && chain, so the first key the helper rejects stops the chain and drops
 * the whole policy.
 */
#include "App/Tabs/Guard/GuardPolicyJSON.h"

#include "App/Tabs/Kit/JsonFields.h"

namespace tervix::app {

std::optional<GuardPolicyJSON> GuardPolicyJSON::decode(const platform::json::Value& json) {
    using jsonfields::read;
    if (!json.is_object()) return std::nullopt;
    GuardPolicyJSON out;
    const bool ok =
        read(json, "agent_slug", out.agent_slug) && read(json, "etag", out.etag) &&
        read(json, "policy_version", out.policy_version) && read(json, "block_domains", out.block_domains) &&
        read(json, "block_processes", out.block_processes) && read(json, "allow_processes", out.allow_processes) &&
        read(json, "blocked_users", out.blocked_users) && read(json, "redirect_rules", out.redirect_rules) &&
        read(json, "config", out.config) && read(json, "guard_config", out.guard_config) &&
        read(json, "claude_code_hooks", out.claude_code_hooks) && read(json, "cowork_policy", out.cowork_policy);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace tervix::app
