#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The Cowork watcher background service as the separately installed `tvx` tool reports it.
namespace tervix::app {

// The name is the one the rest of the system knows it by, underscore and all.
struct _SvcState {  // NOLINT(bugprone-reserved-identifier)
    bool installed = false;
    bool running = false;
    std::string detail;  // the text shown
};

// The status query gets a short bound of its own: the Trouble tab shows the service as the tool
// last answered until a hung query ends.
inline constexpr std::chrono::milliseconds kStatusQueryTimeout = std::chrono::seconds(5);

// The state a status output tells: installed unless it says "not installed" (in any case),
// running when it says "running", shown trimmed, or "(no output)".
[[nodiscard]] _SvcState svcStateFromStatus(std::string_view output);

// Asks the tool at `tvxPath`; without one, not installed with "tvx CLI not available". A query
// that fails or times out counts as empty output.
[[nodiscard]] _SvcState _detectCoworkService(const std::optional<std::string>& tvxPath,
                                             std::chrono::milliseconds timeout = kStatusQueryTimeout);

}  // namespace tervix::app
