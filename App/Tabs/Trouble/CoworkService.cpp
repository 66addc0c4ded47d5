/*
 * Turns the output of `tvx cowork service status` into an installed/running state by
 * case-insensitive substring matching on its trimmed text.
 */
#include "App/Tabs/Trouble/CoworkService.h"

#include "App/Tabs/Trouble/ChildRunner.h"
#include "Platform/Text/LowerCase.h"
#include "Platform/Text/Trim.h"

namespace tervix::app {

_SvcState svcStateFromStatus(std::string_view output) {
    const std::string_view text = platform::text::trimmed(output, platform::text::kWhitespaceAndLineBreaks);
    const std::string lower = platform::text::lowercased(text);
    _SvcState state;
    state.installed = lower.find("not installed") == std::string::npos;
    state.running = lower.find("running") != std::string::npos;
    state.detail = text.empty() ? "(no output)" : std::string(text);
    return state;
}

_SvcState _detectCoworkService(const std::optional<std::string>& tvxPath, std::chrono::milliseconds timeout) {
    if (!tvxPath) return {false, false, "tvx CLI not available"};
    // A failed or timed-out query gives empty output, which reads as installed, not running, and
    // "(no output)".
    return svcStateFromStatus(_runSyncCapture(*tvxPath, {"cowork", "service", "status"}, timeout).output);
}

}  // namespace tervix::app
