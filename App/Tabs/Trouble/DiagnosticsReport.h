#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "App/Provisioning/NativeHealthCheck.h"
#include "App/Provisioning/NativeInstallStatus.h"

// The text "Copy diagnostics" puts on the clipboard.
namespace tervix::app::DiagnosticsReport {

// {"results": records} pretty-printed, or "(no doctor output yet)" before the first records.
[[nodiscard]] std::string doctorBlock(const std::optional<std::vector<NativeHealthCheck::Record>>& records);

// The report: header and date (UTC), the hook tool's state, the doctor block and the profile
// file's text (nothing when it could not be read) with its keys masked.
[[nodiscard]] std::string build(std::chrono::system_clock::time_point now, const InstallStatus& status,
                                const std::optional<std::vector<NativeHealthCheck::Record>>& records,
                                const std::optional<std::string>& profileText);

// The profile file's text read as UTF-8, or nothing when it is missing or unreadable.
[[nodiscard]] std::optional<std::string> readProfileText();

}  // namespace tervix::app::DiagnosticsReport
