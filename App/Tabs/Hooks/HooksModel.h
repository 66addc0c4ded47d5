#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "App/Common/MainLoopTimer.h"
#include "App/Tabs/Kit/ChangeSignal.h"
#include "App/Tabs/Kit/Hue.h"

namespace tervix::platform {
class DispatchQueue;
}

namespace tervix::app {

// One hook entry of ours found in a coding agent's hooks file. Its texts are the file's own, cut
// to HookToolReport::kMaxTextBytes.
struct HookEntryRow {
    std::string id;  // kept from the read before while a row of the same content was there
    std::string event;
    std::optional<std::string> matcher;  // Claude Code groups only
    std::string command;
    std::optional<std::int64_t> timeout;
    bool validForTool = false;
};

// What reading one tool's hooks file found.
struct HookToolReport {
    // A larger file is not read: parsed on every refresh, it would hold the reading queue for
    // seconds at a time, and no tool's hooks file comes near it.
    static constexpr std::int64_t kMaxFileBytes = std::int64_t{4} << 20;
    // The parser's reason is cut to this many bytes: it quotes the file's own text.
    static constexpr std::size_t kMaxReasonBytes = 300;
    // An entry's event, matcher and command are cut to this many bytes: laid out whole, a
    // command of megabytes held the window for seconds.
    static constexpr std::size_t kMaxTextBytes = 300;
    // The rows listed for one tool; the card counts the rest. A tool that appends an entry at
    // each run leaves thousands, and each row is six widgets: a hundred are laid out in well
    // under the 100 ms the window may stall.
    static constexpr std::size_t kMaxRows = 100;

    std::string id;  // kept from the read before while the report's content is unchanged
    std::string tool;
    std::string path;
    bool exists = false;
    // Why the file could not be read or parsed; absent when it is missing or parsed.
    std::optional<std::string> parseError;
    // The size of a file past kMaxFileBytes, which is left unread.
    std::optional<std::int64_t> tooLargeBytes;
    std::vector<HookEntryRow> entries;  // ours only, sorted by event: the first kMaxRows of them
    std::size_t entryCount = 0;         // every entry of ours, listed or not
    std::size_t invalidEntries = 0;     // those of them the tool rejects

    [[nodiscard]] std::size_t invalidCount() const { return invalidEntries; }
};

// Whether a hook command is one of ours, by the words our installers write into it.
[[nodiscard]] bool isOwnHookCommand(std::string_view command);

// Reads the hooks files of Claude Code, Cursor and GitHub Copilot in the home folder, now and
// every four seconds, and publishes the three reports on the main loop after a read that found
// them changed (a read of the same files publishes nothing, so the view has nothing to redo).
// The reads run on a serial queue of their own, never on the interface thread (a parse takes as
// long as the file is large), and their reports are published in the order they were read.
class HooksModel {
public:
    static constexpr std::chrono::milliseconds kRefreshInterval{4000};

    // `home`: the user's home folder, fixed for the model's life. `queue` empty: a serial queue
    // of the model's own.
    explicit HooksModel(std::string home, std::shared_ptr<platform::DispatchQueue> queue = {});
    HooksModel(const HooksModel&) = delete;
    HooksModel& operator=(const HooksModel&) = delete;

    [[nodiscard]] const std::vector<HookToolReport>& reports() const { return reports_; }
    // Whether a read asked for has yet to reach the main loop, published or not.
    [[nodiscard]] bool reading() const { return readsUnderWay_ > 0; }
    // The event names Claude Code accepts; an entry under any other makes it drop the file.
    [[nodiscard]] static const std::set<std::string, std::less<>>& claudeValid();

    // Main thread: reads the three files on the model's queue, then publishes the reports on the
    // main loop when they differ from the last read's.
    void reload();
    // The repeating refresh on the main loop; it stops with the model. A tick while a read is
    // still under way starts none, so slow reads never pile up on the queue.
    void start();

    [[nodiscard]] HookToolReport readClaude() const;
    [[nodiscard]] HookToolReport readFlat(const std::string& tool, const std::string& relativePath) const;

    ChangeSignal changed;
    std::unique_ptr<MainLoopTimer> timer;
    const std::string home;

private:
    std::shared_ptr<platform::DispatchQueue> queue_;
    int readsUnderWay_ = 0;
    std::vector<HookToolReport> reports_;
    // The last read's reports, which the next read is held against: the queue's alone.
    std::shared_ptr<std::vector<HookToolReport>> lastRead_ = std::make_shared<std::vector<HookToolReport>>();
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// The card's status words and colour; Hue::grey is the neutral grey of a missing or empty file.
[[nodiscard]] std::string statusText(const HookToolReport& report);
[[nodiscard]] Hue statusHue(const HookToolReport& report);
// The card's line in place of the entry table, or nothing when the table is shown.
[[nodiscard]] std::optional<std::string> cardMessage(const HookToolReport& report);
// "and 7900 more" below a table that lists kMaxRows of more entries, else nothing.
[[nodiscard]] std::optional<std::string> moreRowsText(const HookToolReport& report);
// "10s" for a timeout, "—" without one; the matcher or "—".
[[nodiscard]] std::string timeoutText(const std::optional<std::int64_t>& timeout);
[[nodiscard]] std::string matcherText(const std::optional<std::string>& matcher);

inline constexpr const char* kHooksTitle = "Hooks";
inline constexpr const char* kHooksExplanation =
    "What Tervix wired into each AI tool on this Mac. Green = installed and accepted; a red row is an entry the "
    "tool\u2019s schema rejects \u2014 which makes it drop the whole file and silently disable governance.";
inline constexpr const char* kRejectedPrefix = "File is not valid JSON \u2014 the tool cannot load it: ";
inline constexpr const char* kNotInstalledText = "Not installed on this machine.";
inline constexpr const char* kNoHooksText = "No Tervix hooks in this file.";

}  // namespace tervix::app
