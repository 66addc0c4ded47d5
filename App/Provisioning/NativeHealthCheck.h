#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json/Json.h"

// The doctor: seven checks for one profile of the profile file, each giving one record
// {"name", "ok", "detail", "hint", "fixed"}. Stateless; everything is read afresh on each run.
namespace tervix::app::NativeHealthCheck {

using Record = platform::json::Value;

// The seven records in their fixed order. Blocks for up to the authentication wait.
[[nodiscard]] std::vector<Record> runChecks(std::string_view profile);
// Records whose "ok" is the Boolean false; a missing or mistyped "ok" is not a failure.
[[nodiscard]] int failureCount(const std::vector<Record>& records);

[[nodiscard]] Record result(std::string_view name, bool ok, std::string_view detail, std::string_view hint,
                            bool fixed = false);

// The keys of every section named exactly `profile`, later lines winning, values trimmed of
// blanks and double quotes; empty when the file cannot be read.
[[nodiscard]] std::map<std::string, std::string> readProfile(std::string_view profile);

[[nodiscard]] Record checkBundledHook();
[[nodiscard]] Record checkConfigFile();
[[nodiscard]] Record checkProfileSection(std::string_view profile);
[[nodiscard]] Record checkAuth(std::string_view profile);
[[nodiscard]] Record checkSettingsHooks(std::string_view profile);
[[nodiscard]] Record checkStateDirWritable();
[[nodiscard]] Record checkLaunchAgents();

// How long checkAuth waits for the control plane (12 s); tests shorten it.
void setAuthWaitForTesting(std::chrono::milliseconds wait);

}  // namespace tervix::app::NativeHealthCheck
