#pragma once

#include <optional>
#include <string>
#include <vector>

#include "App/Common/Globals.h"
#include "App/Provisioning/NativeHealthCheck.h"
#include "App/Provisioning/NativeInstallStatus.h"

// The health pill of the Setup tab and the doctor's counts: plain functions over the records.
namespace tervix::app::HealthPill {

using Records = std::vector<NativeHealthCheck::Record>;

struct Look {
    std::string text;
    Rgba dot;
};

// What the doctor writes: "Not set up" with no configured profile, "Healthy" without failures,
// else "N issue(s) — see Troubleshoot"; the dot says the same in colour.
[[nodiscard]] Look doctorLook(bool anyProfileConfigured, const Records& records);

// Whether some available tool's profile has hooks of ours.
[[nodiscard]] bool anyToolConfigured(const InstallStatus& status);

// What updateHealthPill shows for the cached records (absent before the first run); "all systems
// go" only when a tool is wired and the doctor checked something and found no failure.
[[nodiscard]] Look look(const std::optional<Records>& records, bool toolConfigured);

}  // namespace tervix::app::HealthPill
