#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CoworkWatcher/CoworkEvent.h"
#include "CoworkWatcher/CursorStore.h"
#include "CoworkWatcher/GoneTranscripts.h"
#include "CoworkWatcher/ObserveClient.h"
#include "CoworkWatcher/SeenKeys.h"
#include "CoworkWatcher/TervixConfig.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Time/Clock.h"

namespace tervix::coworkwatcher {

// The longest `--poll` taken: a watcher that looks less than once an hour is not watching.
inline constexpr double kMaxPollSeconds = 3600;

// What the command line sets.
struct WatcherArguments {
    double pollInterval = 2.0;
    bool fromStart = false;
    bool verbose = false;
    // Why the command line cannot be run: an argument the watcher does not take, or a `--poll`
    // without a number of seconds from 0 to kMaxPollSeconds. Empty when only help was asked for.
    std::optional<std::string> refusal;
    bool operator==(const WatcherArguments&) const = default;
};

// `arguments` without the program name. Options may repeat, and the last `--poll` wins; the
// first argument that cannot be taken ends the reading with its refusal.
[[nodiscard]] WatcherArguments parseArguments(std::span<const std::string> arguments);

// What tests replace; the defaults are the real ones.
struct WatcherEnvironment {
    platform::Clock* clock = nullptr;  // the system clock when null
    // Measures how long transcripts are gone and times the heartbeats; the monotonic clock when
    // unset.
    GoneTranscripts::SteadyNow steadyNow;
    std::function<std::optional<TervixConfig::Profile>()> resolveProfile;
    ObserveClient::Options clientOptions;
    // Asked before each poll; the loop ends when it says no. Always yes in the program.
    std::function<bool()> keepPolling;
    // Asked after each line and while sleeping; once it says yes the pass saves the cursor and
    // run() returns. The program's says whether SIGTERM came.
    std::function<bool()> stopRequested;
};

// Follows the Claude Code transcripts of the desktop application's Cowork sessions and reports
// every new record to the observe API, with a byte cursor per transcript kept in
// ~/.tervix/cowork-cursor.json. Single-threaded; every control-plane call blocks it.
class CoworkAuditWatcher final {
public:
    // Transcript path to its state (`offset`, `run_id`, `seen_keys`, …).
    using CursorMap = platform::json::Value;

    using Environment = WatcherEnvironment;

    static constexpr std::array<std::string_view, 10> skipDirs = {
        "cowork_plugins", ".claude.json.lock", "node_modules", ".git",          "shim-lib",
        "shim-perm",      "outputs",           "uploads",      "skills-plugin", "debug"};
    static constexpr std::chrono::seconds kHeartbeatInterval{300};
    // A long pass saves its offset this often, so a restart after a kill reads again at most
    // this much (the keys, saved after each line reported, keep it from being sent again).
    static constexpr std::chrono::seconds kSaveInterval{1};

    CoworkAuditWatcher(double pollInterval, bool fromStart, bool verbose, Environment environment = {});

    // Start and main loop; returns only when no profile can be resolved, or once stopped.
    void run();
    // Stop was requested: the line being reported is finished, the cursor saved and run() returns.
    [[nodiscard]] bool stopping() const;

    // Tail-only start: every transcript without an entry is entered at its current size.
    void seedCursorToEOF(CursorMap& state);
    // One pass over every transcript.
    void pollOnce(CursorMap& state, const ObserveClient& client, std::string_view agentSlug);
    // Writes the whole cursor map.
    void saveCursor(const CursorMap& state);
    // The cursor on disk (see CursorStore), or an empty map when it is missing or not a map of
    // objects.
    [[nodiscard]] CursorMap loadCursor();

    [[nodiscard]] std::set<std::string> desktopSessionIds() const;
    [[nodiscard]] std::vector<std::string> auditFiles() const;

    // True when the line is consumed; false when it must be read again at the next poll. The
    // keys of the events it reported are added to `keys` either way.
    [[nodiscard]] bool processLine(const platform::json::Value& lineObj, platform::json::Value& fileState,
                                   SeenKeys& keys, const ObserveClient& client, std::string_view agentSlug,
                                   const std::string& path) const;
    [[nodiscard]] static std::string eventDedupKey(const platform::json::Value& lineObj, const CoworkEvent& event);

    [[nodiscard]] const std::string& cursorPath() const { return cursorPath_; }
    [[nodiscard]] double pollInterval() const { return pollInterval_; }

private:
    [[nodiscard]] static platform::json::Value newFileState(std::int64_t offset, std::int64_t inode);
    static void fingerprint(platform::json::Value& fileState, int fd, std::int64_t offset,
                            std::optional<std::string_view> lastLine);
    void pollTranscript(CursorMap& state, const std::string& path, const ObserveClient& client,
                        std::string_view agentSlug);
    // Writes what changed in the entry of `path`, or its removal.
    void saveEntry(const CursorMap& state, const std::string& path);
    // Counts how long each entry's transcript has been missing, and drops the entries of those
    // missing for GoneTranscripts::kForgetAfter.
    void forgetGoneTranscripts(CursorMap& state, const std::vector<std::string>& found);
    // Sleeps `seconds`, waking early once stopping.
    void sleepUnlessStopping(double seconds) const;
    [[nodiscard]] platform::Clock& clock() const;

    platform::Logger logger_{"dev.tervix.setup", "cowork-watcher"};
    double pollInterval_;
    bool fromStart_;
    bool verbose_;
    std::string cursorPath_;
    CursorStore store_;
    Environment environment_;
    GoneTranscripts gone_;
};

}  // namespace tervix::coworkwatcher
