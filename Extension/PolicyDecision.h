#pragma once

#include <string>

namespace tervix {

// What the filter does with one flow: let it through, or drop it for the reason given
// ("blocked_domain=…" or "blocked_process=…").
struct PolicyDecision {
    enum class Action { allow, block };

    Action action = Action::allow;
    std::string reason;

    [[nodiscard]] static PolicyDecision allow() { return {}; }
    [[nodiscard]] static PolicyDecision block(std::string reason) { return {Action::block, std::move(reason)}; }

    friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;
};

}  // namespace tervix
