/*
 * Rewrites hook entries in the user settings so that old entries run the bundled tvx-hook. It
 * changes every entry whose command still holds the legacy command and does not already run the
 * bundled hook, and keeps that entry's profile argument. migrate checks for the bundled hook
 * first. It then locks the settings, reads them, rewrites them in memory and writes them back only
 * when at least one entry changed. Each early exit logs and returns.
 */
#include "App/Provisioning/SettingsMigrator.h"

#include <string>

#include "App/Provisioning/ClaudeSettings.h"
#include "App/Provisioning/TervixHookInstaller.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"

namespace tervix::app::SettingsMigrator {
namespace {

namespace json = platform::json;

const platform::Logger& migratorLog() {
    static const platform::Logger log("dev.tervix.setup", "settings-migrator");
    return log;
}

// A null pointer stands for a missing member. An empty array is skipped because it has nothing to
// rewrite.
bool isNonEmptyArrayOfObjects(const json::Value* value) {
    return value != nullptr && !value->empty() && ClaudeSettings::isArrayOfObjects(*value);
}

// Rewrites the legacy commands of every event in place; the number rewritten.
int rewriteLegacyCommands(json::Value& hooks, const std::string& hookPath) {
    int rewritten = 0;
    for (auto& [event, groups] : hooks.items()) {
        if (!isNonEmptyArrayOfObjects(&groups)) continue;
        for (json::Value& group : groups) {
            // A group without a "hooks" member yields null here and is skipped by the check below.
            json::Value* entries = group.contains("hooks") ? &group["hooks"] : nullptr;
            if (!isNonEmptyArrayOfObjects(entries)) continue;
            for (json::Value& entry : *entries) {
                const auto command = json::getString(entry, "command");
                // Entries that already run the bundled hook are left alone. A second run therefore
                // counts zero and leaves the file unwritten.
                if (!command || command->find(ClaudeSettings::kLegacyCommand) == std::string::npos ||
                    ClaudeSettings::commandRunsHook(*command, hookPath))
                    continue;
                // The old command's profile argument is carried over. If it had none, the new
                // command is built without one.
                const auto profile = ClaudeSettings::profileArgument(*command);
                entry["command"] = ClaudeSettings::hookCommand(
                    hookPath, profile ? std::optional<std::string_view>(*profile) : std::nullopt);
                ++rewritten;
            }
        }
    }
    return rewritten;
}

}  // namespace

void migrate() {
    const auto hookPath = TervixHookInstaller::bundledHookPath();
    if (!hookPath) {
        migratorLog().info("settings-migrator: no bundled tvx-hook in this .app, skipping");
        return;
    }
    // The lock is held from the read through the write, until migrate returns, so no other edit
    // lands between them.
    const auto lock = ClaudeSettings::lockForEditing();
    auto read = ClaudeSettings::read();
    if (read.status == ClaudeSettings::ReadStatus::missing) {
        migratorLog().info("settings-migrator: ~/.claude/settings.json missing, skipping");
        return;
    }
    if (read.status == ClaudeSettings::ReadStatus::unusable) {
        migratorLog().error("settings-migrator: settings.json unreadable / not JSON: %{public}s: %{public}s",
                            ClaudeSettings::settingsPath(), read.error);
        return;
    }
    json::Value& settings = read.settings;
    const bool hasHooks = json::getObject(settings, "hooks") != nullptr;
    // If the settings have no "hooks" object, or nothing in it needs rewriting, the file is not
    // written back at all.
    if (!hasHooks || rewriteLegacyCommands(settings["hooks"], *hookPath) == 0) {
        migratorLog().debug("settings-migrator: nothing to rewrite");
        return;
    }
    const auto written = ClaudeSettings::write(settings);
    // A result that was never serialised returns here without the error log below. Only a failed
    // write of serialised content is logged.
    if (!written.serialised) return;
    if (!written.ok) {
        migratorLog().error("settings-migrator: write failed: %{public}s", written.error);
        return;
    }
    migratorLog().info("settings-migrator: rewrote settings.json hook commands → %{public}s", *hookPath);
}

}  // namespace tervix::app::SettingsMigrator
