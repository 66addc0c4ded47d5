#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json/Json.h"
#include "Platform/Time/Clock.h"

namespace tervix::app {

// One background component of the Activity tab: `name` is also the stem of its activity log,
// `label` its status row, `shortName` its live-tail column, `launchdLabel` the LaunchAgent behind
// it (the hook runs per event and has none). A constant table: the status rows are built on a
// worker thread, which may still run while the process exits.
struct DaemonLabel {
    std::string_view name;
    std::string_view label;
    std::string_view shortName;
    std::string_view launchdLabel;
};

inline constexpr std::array<DaemonLabel, 4> daemonLabels{{
    {"hook", "tvx-hook (Claude Code per-call)", "hook", ""},
    {"policy-daemon", "TervixPolicyDaemon (policy long-poll)", "policy", "dev.tervix.policy-daemon"},
    {"flow-uploader", "TervixFlowUploader (network flow ingest)", "flow", "dev.tervix.flow-uploader"},
    {"cowork-watcher", "TervixCoworkWatcher (cowork audit tail)", "cowork", "dev.tervix.cowork-watcher"},
}};

struct Rgb {
    double red = 0;
    double green = 0;
    double blue = 0;
    bool operator==(const Rgb&) const = default;
};

// Each component's live-tail column colour (sRGB, opaque).
inline const std::map<std::string_view, Rgb> daemonColor{
    {"hook", {0.55, 0.78, 1.0}},
    {"policy-daemon", {0.92, 0.78, 0.4}},
    {"flow-uploader", {0.78, 0.55, 1.0}},
    {"cowork-watcher", {0.55, 0.85, 0.55}},
};

enum class FontRole { regular, header };

// What colours a piece of the text; the view maps each role to its colour.
enum class ColourRole {
    none,         // the text view's own colour
    grey,         // headers, secondary text, 304 and other statuses
    green,        // alive, 2xx
    red,          // not loaded, 4xx, ERR
    yellow,       // loaded but idle, 5xx
    statusLabel,  // a status row's label
    method,
    path,
    hook,  // the components' live-tail columns, as daemonColor gives them
    policyDaemon,
    flowUploader,
    coworkWatcher,
};

// One run of text in one font and colour.
struct Segment {
    std::string text;
    FontRole font = FontRole::regular;
    ColourRole colour = ColourRole::none;
    bool operator==(const Segment&) const = default;
};

// The column colour role of component `name`.
[[nodiscard]] ColourRole componentColour(std::string_view name);

inline constexpr const char* kLiveTailHeader = "LIVE TAIL  (newest first · auto-refresh 2s)";
inline constexpr const char* kNoActivityText = "  (no activity yet — daemons are idle, or not yet triggered)";
inline constexpr const char* kHookIdleText = "idle (per-call — fires when Claude Code runs a tool)";
inline constexpr const char* kLoadedText = "loaded (xpcproxy — waiting)";
inline constexpr const char* kNotLoadedText = "not loaded";

// launchd's answer for one label: "running" with its pid, "loaded", or "not loaded".
struct LaunchctlStatus {
    std::string state;
    std::int64_t pid = 0;
    bool operator==(const LaunchctlStatus&) const = default;
};

// The state that `launchctl print` gave by its exit status and standard output.
[[nodiscard]] LaunchctlStatus parseLaunchctlPrint(int exitStatus, std::string_view output);

// The last `limit` JSON objects among the final 64 KiB of the file, oldest first.
[[nodiscard]] std::vector<platform::json::Value> readLastEntries(const std::string& file, std::size_t limit);

// Host and path of a URL, a long path cut to 47 characters and "..."; other text unchanged.
[[nodiscard]] std::string compactPath(std::string_view url);

// The Activity tab's text: the components' state and their recent control-plane calls, read
// afresh on every refresh. `build` only reads, so it may run on any thread.
class ActivityTabModel {
public:
    using StatusQuery = std::function<LaunchctlStatus(const std::string& label)>;

    static constexpr std::size_t kTailBytes = 65536;
    static constexpr std::size_t kEntriesPerLog = 120;
    static constexpr std::size_t kEntriesShown = 120;
    static constexpr std::chrono::seconds kHookActiveWindow{60};
    // A query of launchd that takes longer counts as "not loaded": three run per tick, one
    // after another, so a hung tool must not hold the tab's refresh for long.
    static constexpr std::chrono::milliseconds kLaunchctlBound{2000};

    // `logsFolder` holds the components' activity logs; `status` asks launchd about one label.
    ActivityTabModel(std::string logsFolder, StatusQuery status, platform::Clock& clock = platform::systemClock());
    // The user's ~/.tervix/logs and the real launchctl.
    ActivityTabModel();

    [[nodiscard]] std::vector<Segment> build() const;

    // Runs `launchctl print gui/<uid>/<label>` with its standard error discarded, killed at `bound`.
    [[nodiscard]] static LaunchctlStatus launchctlStatus(const std::string& label,
                                                         std::chrono::milliseconds bound = kLaunchctlBound);

private:
    void statusRows(std::vector<Segment>& out) const;
    void liveTail(std::vector<Segment>& out) const;

    std::string logsFolder_;
    StatusQuery status_;
    platform::Clock& clock_;
};

}  // namespace tervix::app
