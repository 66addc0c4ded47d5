/*
 * Builds the Activity tab's text as a list of Segments, each one run of text with a font and
 * colour role. A status row per component comes from launchd through the injected StatusQuery, or,
 * for the component without a launchd label, from its log's modification time. A live tail
 * follows: the newest entries merged from every component's JSONL activity log, then the refresh
 * time from the injected clock. readLastEntries reads only the end of a log and keeps its last
 * valid JSON objects. tailLine turns one entry into a fixed sequence of coloured segments. Nothing
 * here changes shared state, so build may run on a worker queue.
 */
#include "App/Tabs/Activity/ActivityTabModel.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "App/Tabs/Kit/Isolated.h"
#include "App/Tabs/Kit/RelativeTime.h"
#include "Platform/FileSystem/FileStamp.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Process/CurrentProcess.h"
#include "Platform/Text/Characters.h"
#include "Platform/Text/Trim.h"
#include "Platform/Text/Utf8.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"
#include "Platform/Url/Url.h"

namespace tervix::app {
namespace {

namespace json = platform::json;
namespace text = platform::text;

// The column width of a component's short name in the live tail.
constexpr std::size_t kShortWidth = 7;
constexpr std::size_t kErrorShown = 50;
constexpr std::size_t kPathLimit = 50;
// 47 kept characters plus "..." make exactly kPathLimit, so a cut path is 50 characters wide.
constexpr std::size_t kPathKept = 47;

// One activity-log line as the tab reads it; a key of the wrong type counts as absent.
struct ActivityEntry {
    std::string ts;
    // "?" stands in for a missing method; the other strings default to empty and the numbers to 0.
    std::string method = "?";
    std::string url;
    std::int64_t status = 0;
    std::int64_t ms = 0;
    std::int64_t bytes = 0;
    std::string summary;
    std::optional<std::string> error;

    static ActivityEntry from(const json::Value& object) {
        ActivityEntry out;
        out.ts = json::getString(object, "ts").value_or("");
        out.method = json::getString(object, "method").value_or("?");
        out.url = json::getString(object, "url").value_or("");
        out.status = json::getInt(object, "status").value_or(0);
        out.ms = json::getInt(object, "ms").value_or(0);
        out.bytes = json::getInt(object, "bytes").value_or(0);
        out.summary = json::getString(object, "summary").value_or("");
        // Left as nullopt when absent, so tailLine can tell a missing error from an empty one.
        out.error = json::getString(object, "error");
        return out;
    }
};

std::string logPath(const std::string& folder, std::string_view name) {
    // For example, the name "hook" gives "<folder>/hook.activity.jsonl".
    return platform::paths::join(folder, std::string(name) + ".activity.jsonl");
}

// "+12", "-3" and "7" parse; anything else (blanks, letters, an empty text) does not.
std::optional<std::int64_t> decimal(std::string_view piece) {
    // std::from_chars rejects a leading '+', so one is stripped first. A lone "+" then becomes
    // empty and fails.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The end check rejects trailing text such as "12 " or "12abc". A value outside int64 gives
    // result_out_of_range and also fails.
    if (piece.empty() || error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

// The hh:mm:ss of a writer's time stamp, counted from its end so a longer date still works.
std::string clockOf(const std::string& ts) {
    // Counted in characters, not bytes. A stamp ending in "12:34:56.789Z" keeps those last 13
    // characters and then their first 8, "12:34:56". A stamp of 13 characters or fewer is read
    // from its start.
    const auto count = static_cast<std::size_t>(text::characterCount(ts));
    std::string_view rest = ts;
    if (count > 13) {
        const std::size_t skip = text::prefixCharacters(rest, count - 13).size();
        rest.remove_prefix(skip);
    }
    return std::string(text::prefixCharacters(rest, 8));
}

// `short` padded with blanks or cut to exactly seven characters.
std::string column(std::string_view shortName) {
    // Cut and padded by characters, so a multi-byte name still fills exactly seven columns. "flow"
    // becomes "flow   " and "policy" becomes "policy ".
    std::string out(text::prefixCharacters(shortName, kShortWidth));
    const auto count = static_cast<std::size_t>(text::characterCount(out));
    if (count < kShortWidth) out.append(kShortWidth - count, ' ');
    return out;
}

// A missing status (0), 1xx, and 3xx other than 304 all fall through to grey. Anything from 500
// up, even 600, is yellow.
ColourRole statusColour(std::int64_t status) {
    if (status >= 200 && status <= 299) return ColourRole::green;
    if (status == 304) return ColourRole::grey;
    if (status >= 400 && status <= 499) return ColourRole::red;
    if (status >= 500) return ColourRole::yellow;
    return ColourRole::grey;
}

// A name outside daemonLabels is shown as it is.
std::string_view shortNameOf(std::string_view name) {
    for (const auto& daemon : daemonLabels)
        if (daemon.name == name) return daemon.shortName;
    return name;
}

// A row reads as time, short name, method, path, then either status, milliseconds and size, or ERR
// with up to 50 characters of the error. For example: "  [12:34:56] hook    GET host/path  200
// 35ms  512B".
void tailLine(std::vector<Segment>& out, std::string_view daemon, const ActivityEntry& entry) {
    out.push_back({"  [" + clockOf(entry.ts) + "] ", FontRole::regular, ColourRole::grey});
    out.push_back({column(shortNameOf(daemon)) + " ", FontRole::header, componentColour(daemon)});
    // The method, address, error and summary are the log file's text: isolated, so a
    // bidirectional control in one cannot reorder the rest of the row.
    out.push_back({isolated(entry.method) + " ", FontRole::regular, ColourRole::method});
    out.push_back({isolated(compactPath(entry.url)), FontRole::regular, ColourRole::path});
    out.push_back({"  ", FontRole::regular, ColourRole::none});
    // An empty error string counts as no error and gives a normal row.
    if (entry.error && !entry.error->empty()) {
        out.push_back({"ERR", FontRole::regular, ColourRole::red});
        out.push_back({"  (" + isolated(text::prefixCharacters(*entry.error, kErrorShown)) + ")\n", FontRole::regular,
                       ColourRole::grey});
        return;
    }
    out.push_back({std::to_string(entry.status), FontRole::regular, statusColour(entry.status)});
    // The summary is shown in preference to the byte count; with no summary, 512 bytes shows as
    // "512B".
    const std::string figures = entry.summary.empty() ? std::to_string(entry.bytes) + "B" : isolated(entry.summary);
    out.push_back({"  " + std::to_string(entry.ms) + "ms  " + figures + "\n", FontRole::regular, ColourRole::grey});
}

}  // namespace

// Any name outside the four components is grey.
ColourRole componentColour(std::string_view name) {
    if (name == "hook") return ColourRole::hook;
    if (name == "policy-daemon") return ColourRole::policyDaemon;
    if (name == "flow-uploader") return ColourRole::flowUploader;
    if (name == "cowork-watcher") return ColourRole::coworkWatcher;
    return ColourRole::grey;
}

// A nonzero exit means "not loaded". A zero exit means "loaded" unless a line gives a positive
// pid, which makes it "running".
LaunchctlStatus parseLaunchctlPrint(int exitStatus, std::string_view output) {
    if (exitStatus != 0) return {kNotLoadedText, 0};
    LaunchctlStatus out{"loaded", 0};
    std::string_view rest = text::utf8OrEmpty(output);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = text::trimmed(rest.substr(0, end));
        // The last line may lack a newline; npos ends the loop after it.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with("pid =")) continue;
        // The pieces between "=" signs, blanks trimmed, empty ones dropped.
        std::vector<std::string_view> pieces;
        // "pid = 123" splits into "pid" and "123". An "=" at the start of what remains adds no
        // piece.
        for (std::string_view remaining = line; !remaining.empty();) {
            const std::size_t equals = remaining.find('=');
            if (equals != 0) pieces.push_back(text::trimmed(remaining.substr(0, equals)));
            remaining = equals == std::string_view::npos ? std::string_view() : remaining.substr(equals + 1);
        }
        // Only the second piece is read as the pid; a line with no value after "=" is skipped.
        if (pieces.size() < 2 || pieces[1].empty()) continue;
        const auto pid = decimal(pieces[1]);
        // The loop goes on after a match, so a later "pid =" line overrides an earlier one. A pid
        // of 0 or less leaves "loaded".
        if (pid && *pid > 0) out = {"running", *pid};
    }
    return out;
}

std::vector<json::Value> readLastEntries(const std::string& file, std::size_t limit) {
    // A log that is not a regular file (a FIFO, a folder) is unreadable rather than a stall.
    const platform::UniqueFd fd = platform::fs::openRegularFile(file);
    if (!fd) return {};
    const auto size = platform::fs::fileSize(fd.get());
    // An empty file, or one whose size cannot be read, yields no entries.
    if (!size || *size <= 0) return {};
    const std::int64_t window = static_cast<std::int64_t>(ActivityTabModel::kTailBytes);
    // For example, a 100000-byte file gives offset 34464. Reading starts at 34463, so 65537 bytes
    // are read.
    const std::int64_t offset = std::max<std::int64_t>(*size - window, 0);
    // One byte before the window tells whether it starts on a line of its own.
    const std::int64_t from = offset > 0 ? offset - 1 : 0;
    const auto bytes = platform::fs::readAt(fd.get(), from, static_cast<std::size_t>(*size - from));
    if (!bytes) return {};
    std::string_view body = *bytes;
    if (offset > 0) {
        // A newline just before the window means its first line is whole and is kept.
        const bool lineStart = body.front() == '\n';
        body.remove_prefix(1);
        // A window that starts inside a line (perhaps inside a character) drops that line's
        // rest before anything is decoded, so a cut character hides nothing else.
        if (!lineStart) {
            const std::size_t feed = body.find('\n');
            body = feed == std::string_view::npos ? std::string_view() : body.substr(feed + 1);
        }
    }
    std::vector<std::string_view> lines;
    while (!body.empty()) {
        const std::size_t end = body.find('\n');
        const std::string_view line = body.substr(0, end);
        // Blank lines, such as the one after a trailing newline, are skipped.
        if (!line.empty()) lines.push_back(line);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    }
    std::vector<json::Value> taken;
    // Walked from the newest line, so `limit` counts the newest usable objects. Lines that are not
    // valid UTF-8, or that are not JSON objects, are skipped and do not count.
    for (auto line = lines.rbegin(); line != lines.rend() && taken.size() < limit; ++line) {
        if (!text::isValidUtf8(*line)) continue;
        if (auto object = json::parseObject(*line)) taken.push_back(std::move(*object));
    }
    // Reversed back to oldest-first order, as the header promises.
    std::reverse(taken.begin(), taken.end());
    return taken;
}

std::string compactPath(std::string_view url) {
    const auto parsed = platform::UrlComponents::parse(url);
    // Text that does not parse as a URL is shown unchanged.
    if (!parsed) return std::string(url);
    // The path as a person reads it: escapes decoded where they decode to text.
    std::string path = parsed->path;
    // The decoded form is used only when it is valid UTF-8; otherwise the escaped path stays.
    if (auto decoded = platform::url::percentDecode(path); decoded && text::isValidUtf8(*decoded)) path = *decoded;
    // Measured in characters, so a path of 60 characters becomes its first 47 followed by "...".
    if (static_cast<std::size_t>(text::characterCount(path)) > kPathLimit)
        path = std::string(text::prefixCharacters(path, kPathKept)) + "...";
    return parsed->host + path;
}

// The clock is held by reference and must outlive the model.
ActivityTabModel::ActivityTabModel(std::string logsFolder, StatusQuery status, platform::Clock& clock)
    : logsFolder_(std::move(logsFolder)), status_(std::move(status)), clock_(clock) {}

ActivityTabModel::ActivityTabModel()
    : ActivityTabModel(platform::paths::join(platform::paths::homeDirectory(), ".tervix/logs"),
                       [](const std::string& label) { return launchctlStatus(label); }) {}

LaunchctlStatus ActivityTabModel::launchctlStatus(const std::string& label, std::chrono::milliseconds bound) {
    namespace tools = platform::tools;
    // The target is in the real user's GUI domain, for example "gui/501/<label>" for real user ID
    // 501.
    const std::string target = "gui/" + std::to_string(platform::realUserID()) + "/" + label;
    const auto run = tools::runTool(tools::programFor(tools::kLaunchctl), {"print", target}, bound);
    // A tool that could not start, or that ran past `bound`, reads the same as a nonzero exit:
    // "not loaded".
    if (!run.started || run.timedOut) return {kNotLoadedText, 0};
    return parseLaunchctlPrint(run.exitStatus, run.output);
}

std::vector<Segment> ActivityTabModel::build() const {
    std::vector<Segment> out;
    // Built in a fixed order: status header and rows, a blank line, live-tail header and rows,
    // then the refresh time.
    out.push_back({"PROCESS STATUS\n", FontRole::header, ColourRole::grey});
    statusRows(out);
    out.push_back({"\n", FontRole::regular, ColourRole::none});
    out.push_back({std::string(kLiveTailHeader) + "\n", FontRole::header, ColourRole::grey});
    liveTail(out);
    out.push_back({"\n  (last refresh " + localClockText(clock_.now()) + ")\n", FontRole::regular, ColourRole::grey});
    return out;
}

void ActivityTabModel::statusRows(std::vector<Segment>& out) const {
    // Read once, so every component's age is measured from the same instant.
    const auto now = clock_.now();
    for (const auto& daemon : daemonLabels) {
        ColourRole colour = ColourRole::grey;
        std::string state = kHookIdleText;
        // Components with a launchd label ask launchd; the hook has none, and its state comes from
        // its log.
        if (!daemon.launchdLabel.empty()) {
            const LaunchctlStatus status = status_(std::string(daemon.launchdLabel));
            // Any state other than "running" or "loaded", including a failed query, is shown red
            // as "not loaded".
            if (status.state == "running") {
                colour = ColourRole::green;
                state = "running  pid " + std::to_string(status.pid);
            } else if (status.state == "loaded") {
                colour = ColourRole::yellow;
                state = kLoadedText;
            } else {
                colour = ColourRole::red;
                state = kNotLoadedText;
            }
        } else if (const auto stamp = platform::fs::fileStamp(logPath(logsFolder_, daemon.name))) {
            const platform::TimePoint modified{std::chrono::duration_cast<platform::TimePoint::duration>(
                std::chrono::nanoseconds(stamp->mtimeNanoseconds))};
            const double age = std::chrono::duration<double>(now - modified).count();
            if (age < static_cast<double>(kHookActiveWindow.count())) {
                colour = ColourRole::green;
                state = "active (last call " + std::to_string(static_cast<std::int64_t>(age)) + "s ago)";
            }
        }
        out.push_back({"  ● ", FontRole::regular, colour});
        out.push_back({std::string(daemon.label) + "  ", FontRole::regular, ColourRole::statusLabel});
        out.push_back({state + "\n", FontRole::regular, ColourRole::grey});
    }
}

void ActivityTabModel::liveTail(std::vector<Segment>& out) const {
    std::vector<std::pair<std::string_view, json::Value>> merged;
    for (const auto& daemon : daemonLabels) {
        // Up to 120 entries from each of the four logs, so at most 480 are merged. Each name
        // points into the constant table and so stays valid.
        for (auto& object : readLastEntries(logPath(logsFolder_, daemon.name), kEntriesPerLog))
            merged.emplace_back(daemon.name, std::move(object));
    }
    std::vector<std::pair<std::string_view, ActivityEntry>> entries;
    entries.reserve(merged.size());
    for (const auto& [daemon, object] : merged)
        entries.emplace_back(daemon, ActivityEntry::from(object));
    // Stamps are compared as strings, newest first. The stable sort keeps ties in table order and,
    // within one log, oldest first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second.ts > b.second.ts; });
    if (entries.size() > kEntriesShown) entries.resize(kEntriesShown);
    // Checked after the cut; with no entry from any log, one placeholder line is shown.
    if (entries.empty()) {
        out.push_back({std::string(kNoActivityText) + "\n", FontRole::regular, ColourRole::grey});
        return;
    }
    for (const auto& [daemon, entry] : entries)
        tailLine(out, daemon, entry);
}

}  // namespace tervix::app
