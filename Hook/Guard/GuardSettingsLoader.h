#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Hook/Guard/GuardConfig.h"
#include "Platform/Json/Json.h"

namespace tervix {

// Loads the guard settings a tool use is tested against, layer by layer over the defaults.
class HookHandler {
public:
    // The effective guard settings for one tool use: the defaults, then the control plane's
    // effective settings (or else the policy file's), then ~/.tervix/guard.json, then the
    // project's .tervix/guard.json. Every file is read afresh; an unusable file is skipped.
    [[nodiscard]] static GuardConfig loadEffectiveConfig(std::string_view cwd);

    // `config` with every well-typed member of `overrides` replacing its field.
    [[nodiscard]] static GuardConfig applyOverrides(GuardConfig config, const platform::json::Value& overrides);

    // .tervix/guard.json inside the working folder; nothing for an empty one.
    [[nodiscard]] static std::optional<std::string> projectGuardPath(std::string_view cwd);
};

}  // namespace tervix
