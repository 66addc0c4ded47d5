#pragma once

#include <optional>
#include <string>
#include <string_view>

// Where the setup application's mirror of the policy file lies inside the application group
// it shares with the content filter; the filter reads it there when the state-folder copy is
// missing.
namespace tervix::PolicyPaths {

inline constexpr std::string_view kAppGroup = "Q7KD2M4PZN.group.dev.tervix.setup";

// "policy.json" in the group's container; nothing when the platform gives no container.
[[nodiscard]] std::optional<std::string> appGroupPolicyURL();

}  // namespace tervix::PolicyPaths
