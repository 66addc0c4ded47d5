#include "Shared/PolicyPaths.h"

#include "Platform/Paths/GroupContainer.h"
#include "Platform/Paths/Paths.h"

namespace tervix::PolicyPaths {

std::optional<std::string> appGroupPolicyURL() {
    const auto container = platform::paths::containerURL(kAppGroup);
    if (!container) return std::nullopt;
    return platform::paths::join(*container, "policy.json");
}

}  // namespace tervix::PolicyPaths
