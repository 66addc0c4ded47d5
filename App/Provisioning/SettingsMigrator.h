#pragma once

// Rewrites the hook commands of older installations in Claude Code's user settings, which ran
// the hook through "claude-code hook", into commands that run the bundled tvx-hook with the
// same profile. Runs once at every start of the setup application.
namespace tervix::app::SettingsMigrator {

// Reports nothing: its callers go on with their start-up in every case.
void migrate();

}  // namespace tervix::app::SettingsMigrator
