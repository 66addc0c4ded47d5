#include "App/Tabs/Trouble/HealthPill.h"

#include <algorithm>

namespace tervix::app::HealthPill {

Look doctorLook(bool anyProfileConfigured, const Records& records) {
    if (!anyProfileConfigured) return {"Not set up", kMuted};
    const int failures = NativeHealthCheck::failureCount(records);
    if (failures == 0) return {"Healthy", kAccent};
    return {std::to_string(failures) + " issue(s) — see Troubleshoot", kWarning};
}

bool anyToolConfigured(const InstallStatus& status) {
    return std::any_of(tools.begin(), tools.end(), [&](const Tool& tool) {
        return tool.available && status.configuredProfiles.contains(std::string(tool.profile));
    });
}

Look look(const std::optional<Records>& records, bool toolConfigured) {
    if (!records) return {toolConfigured ? "Running health check…" : "Paste an API key to get started", kMuted};
    // With no tool wired, or a doctor run that checked nothing, "all systems go" would be a claim
    // about nothing: say what is missing instead.
    if (!toolConfigured) return {"Paste an API key to get started", kMuted};
    if (records->empty()) return {"Not set up", kMuted};
    const int failures = NativeHealthCheck::failureCount(*records);
    if (failures == 0) return {"All systems go — events are flowing", kAccent};
    return {std::to_string(failures) + " issue" + (failures == 1 ? "" : "s") + " detected — see Troubleshoot",
            kWarning};
}

}  // namespace tervix::app::HealthPill
