#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json/Json.h"

namespace tervix {

// The local guard settings a tool use is tested against. Each field is named after the JSON
// key every settings layer uses for it.
struct GuardConfig {
    std::vector<std::string> blocked_command_patterns;
    std::vector<std::string> warn_command_patterns;
    std::vector<std::string> protected_file_patterns;
    std::vector<std::string> warn_file_patterns;
    bool path_boundary_enabled = false;
    std::vector<std::string> git_protected_branches;
    bool git_block_force_push = true;
    bool git_block_hard_reset = true;
    bool git_block_config_edit = true;
    std::vector<std::string> blocked_domains;
    bool block_internal_urls = true;
    std::int64_t max_file_changes = 50;
    std::int64_t warn_file_changes = 20;
    bool detect_file_conflicts = true;
    std::vector<std::string> infra_file_patterns;

    static const std::array<std::string_view, 17> defaultBlockedCommands;
    static const std::array<std::string_view, 12> defaultWarnCommands;
    static const std::array<std::string_view, 24> defaultProtectedFiles;
    static const std::array<std::string_view, 5> defaultWarnFiles;
    static const std::array<std::string_view, 5> defaultProtectedBranches;
    static const std::array<std::string_view, 22> defaultInfraFiles;

    // The built-in settings, built once per process.
    [[nodiscard]] static const GuardConfig& defaults();
    // The defaults with every well-typed member of `object` laid over them.
    [[nodiscard]] static GuardConfig fromDict(const platform::json::Value& object);

    bool operator==(const GuardConfig&) const = default;
};

}  // namespace tervix
