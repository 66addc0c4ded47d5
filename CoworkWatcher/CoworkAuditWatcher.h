#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoworkWatcher/CoworkEvent.h"
#include "CoworkWatcher/ObserveClient.h"
#include "CoworkWatcher/TervixConfig.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Time/Clock.h"

namespace tervix::coworkwatcher {

// What the command line sets.
struct WatcherArguments {
    double pollInterval = 2.0;
    bool fromStart = false;
    bool verbose = false;
    bool operator==(const WatcherArguments&) const = default;
};

// `arguments` without the program name. Unknown arguments are ignored; the last valid
// `--poll` wins.
[[nodiscard]] WatcherArguments parseArguments(std::span<const std::string> arguments);

// What tests replace; the defaults are the real ones.
struct WatcherEnvironment {
    platform::Clock* clock = nullptr;  // the system clock when null
    std::function<std::optional<TervixConfig::Profile>()> resolveProfile;
    ObserveClient::Options clientOptions;
    // Asked before each poll; the loop ends when it says no. Always yes in the program.
    std::function<bool()> keepPolling;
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
    // Key lists are cut back to the newest kKeepKeys once a line leaves more than kMaxKeys.
    static constexpr std::size_t kMaxKeys = 10000;
    static constexpr std::size_t kKeepKeys = 5000;
    static constexpr double kHeartbeatSeconds = 300.0;

    CoworkAuditWatcher(double pollInterval, bool fromStart, bool verbose, Environment environment = {});

    // Start and main loop; returns only when no profile can be resolved (or tests stop it).
    void run();

    // Tail-only start: every transcript without an entry is entered at its current size.
    void seedCursorToEOF(CursorMap& state) const;
    // One pass over every transcript.
    void pollOnce(CursorMap& state, const ObserveClient& client, std::string_view agentSlug) const;
    void saveCursor(const CursorMap& state) const;
    // The cursor file, or an empty map when it is missing or not a map of objects.
    [[nodiscard]] CursorMap loadCursor() const;

    [[nodiscard]] std::set<std::string> desktopSessionIds() const;
    [[nodiscard]] std::vector<std::string> auditFiles() const;

    // Raw bytes to (complete lines without their "\n", unterminated remainder). Offsets are
    // counted on these bytes, never on decoded text, whose replacement characters are longer.
    [[nodiscard]] static std::pair<std::vector<std::string_view>, std::string_view> splitLinesKeepPartial(
        std::string_view bytes);

    // True when the line is consumed; false when it must be read again at the next poll.
    [[nodiscard]] bool processLine(const platform::json::Value& lineObj, platform::json::Value& fileState,
                                   const ObserveClient& client, std::string_view agentSlug,
                                   const std::string& path) const;
    [[nodiscard]] static std::string eventDedupKey(const platform::json::Value& lineObj, const CoworkEvent& event);

    [[nodiscard]] const std::string& cursorPath() const { return cursorPath_; }
    [[nodiscard]] double pollInterval() const { return pollInterval_; }

private:
    [[nodiscard]] static platform::json::Value newFileState(std::int64_t offset);
    void pollTranscript(CursorMap& state, const std::string& path, const ObserveClient& client,
                        std::string_view agentSlug) const;
    [[nodiscard]] platform::Clock& clock() const;

    platform::Logger logger_{"dev.tervix.setup", "cowork-watcher"};
    double pollInterval_;
    bool fromStart_;
    bool verbose_;
    std::string cursorPath_;
    Environment environment_;
};

}  // namespace tervix::coworkwatcher
