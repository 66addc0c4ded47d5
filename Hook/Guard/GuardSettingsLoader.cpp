/*
 * Builds the guard settings for one tool use by stacking JSON layers: a control-plane layer chosen
 * from two files in ~/.tervix, then ~/.tervix/guard.json, then the working folder's
 * .tervix/guard.json. Each later layer goes through applyOverrides, so a key it holds replaces the
 * earlier value and a key it lacks keeps it. A file that cannot be read or parsed yields no layer,
 * and nothing is cached between calls.
 */
#include "Hook/Guard/GuardSettingsLoader.h"

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/Paths.h"

namespace tervix {
namespace json = platform::json;
namespace {

// A present array replaces the field whole and never appends, so an empty array clears it and "[]"
// drops the defaults. If any item is not a string, the list is discarded and the field keeps its
// value, as with ["rm -rf", 3].
void takeList(const json::Value& object, std::string_view key, std::vector<std::string>& field) {
    const json::Value* value = json::getArray(object, key);
    if (value == nullptr) return;
    std::vector<std::string> items;
    items.reserve(value->size());
    for (const json::Value& item : *value) {
        if (!item.is_string()) return;
        items.push_back(item.get<std::string>());
    }
    field = std::move(items);
}

// The field changes only when getBool yields a value; otherwise it keeps the earlier layer's
// value.
void takeBool(const json::Value& object, std::string_view key, bool& field) {
    if (auto value = json::getBool(object, key)) field = *value;
}

void takeInt(const json::Value& object, std::string_view key, std::int64_t& field) {
    if (auto value = json::getInt(object, key)) field = *value;
}

// Nothing when the file cannot be read or parseObject yields nothing. Links are followed unless
// the caller passes Links::refuse.
std::optional<json::Value> readObject(const std::string& path,
                                      platform::fs::Links links = platform::fs::Links::follow) {
    const auto text = platform::fs::readFile(path, links);
    if (!text) return std::nullopt;
    return json::parseObject(*text);
}

std::string userFile(std::string_view name) {
    return platform::paths::join(platform::paths::homeDirectory(), ".tervix/" + std::string(name));
}

bool isNonEmptyObject(const json::Value* value) {
    return value != nullptr && value->is_object() && !value->empty();
}

// The control plane's effective settings, or else the policy file's guard section, over the
// defaults.
GuardConfig controlPlaneLayer() {
    // The control plane's file is used only when its "effective" member is a non-empty object;
    // otherwise policy.json is tried.
    if (auto file = readObject(userFile("guard-effective.json"))) {
        const json::Value* effective = json::getObject(*file, "effective");
        if (isNonEmptyObject(effective)) return GuardConfig::fromDict(*effective);
    }
    // "guard_config" is consulted only when the "config" lookup gives nothing. Either section is
    // laid over the defaults, never over guard-effective.json.
    if (auto file = readObject(userFile("policy.json"))) {
        const json::Value* section = json::getObject(*file, "config");
        if (section == nullptr) section = json::getObject(*file, "guard_config");
        // An empty "config" is a deliberate answer and does not fall through to "guard_config".
        if (isNonEmptyObject(section)) return HookHandler::applyOverrides(GuardConfig::defaults(), *section);
    }
    return GuardConfig::defaults();
}

}  // namespace

// A non-object, such as a top-level array in guard.json, changes nothing. Keys apply
// independently, so one malformed member leaves the others in effect.
GuardConfig HookHandler::applyOverrides(GuardConfig config, const json::Value& overrides) {
    if (!overrides.is_object()) return config;
    takeList(overrides, "blocked_command_patterns", config.blocked_command_patterns);
    takeList(overrides, "warn_command_patterns", config.warn_command_patterns);
    takeList(overrides, "protected_file_patterns", config.protected_file_patterns);
    takeList(overrides, "warn_file_patterns", config.warn_file_patterns);
    takeBool(overrides, "path_boundary_enabled", config.path_boundary_enabled);
    takeList(overrides, "git_protected_branches", config.git_protected_branches);
    takeBool(overrides, "git_block_force_push", config.git_block_force_push);
    takeBool(overrides, "git_block_hard_reset", config.git_block_hard_reset);
    takeBool(overrides, "git_block_config_edit", config.git_block_config_edit);
    takeList(overrides, "blocked_domains", config.blocked_domains);
    takeBool(overrides, "block_internal_urls", config.block_internal_urls);
    takeInt(overrides, "max_file_changes", config.max_file_changes);
    takeInt(overrides, "warn_file_changes", config.warn_file_changes);
    takeBool(overrides, "detect_file_conflicts", config.detect_file_conflicts);
    takeList(overrides, "infra_file_patterns", config.infra_file_patterns);
    return config;
}

std::optional<std::string> HookHandler::projectGuardPath(std::string_view cwd) {
    if (cwd.empty()) return std::nullopt;
    return platform::paths::join(cwd, ".tervix/guard.json");
}

// The project file overrides the user file, which overrides the control-plane layer. config is
// moved into each call because applyOverrides takes it by value.
GuardConfig HookHandler::loadEffectiveConfig(std::string_view cwd) {
    GuardConfig config = controlPlaneLayer();
    if (auto user = readObject(userFile("guard.json"))) config = applyOverrides(std::move(config), *user);
    if (auto path = projectGuardPath(cwd)) {
        // A repository's file is taken only as itself: a link in it points outside the repository.
        if (auto project = readObject(*path, platform::fs::Links::refuse))
            config = applyOverrides(std::move(config), *project);
    }
    return config;
}

}  // namespace tervix
