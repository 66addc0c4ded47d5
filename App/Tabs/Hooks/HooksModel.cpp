#include "App/Tabs/Hooks/HooksModel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <tuple>
#include <utility>

#include "App/Tabs/Kit/Isolated.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Host/Host.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Process/HeapTrimmer.h"
#include "Platform/RunLoop/RunLoop.h"

namespace tervix::app {
namespace {

namespace json = platform::json;
using Value = json::Value;

constexpr const char* kClaudeTool = "Claude Code";
constexpr const char* kClaudeFile = ".claude/settings.json";
constexpr const char* kCursorTool = "Cursor";
constexpr const char* kCursorFile = ".cursor/hooks.json";
constexpr const char* kCopilotTool = "GitHub Copilot";
constexpr const char* kCopilotFile = ".copilot/hooks/tervix.json";

std::string readFailure(const std::string& path, int error) {
    return "The file \u201c" + std::string(platform::paths::fileName(path)) +
           "\u201d couldn't be read: " + std::strerror(error != 0 ? error : EIO);
}

// At most `bytes` of `text`, cut before a character's first byte, with "…" when cut.
std::string shortened(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return std::string(text);
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end)) + "\u2026";
}

// The parser's own description of why `text` is not JSON.
std::string parseFailure(std::string_view text) {
    try {
        [[maybe_unused]] const Value parsed = Value::parse(text.begin(), text.end());
    } catch (const Value::exception& error) {
        std::string message = error.what();
        // "[json.exception.parse_error.101] parse error at line 1, ..." reads better without its tag.
        if (message.starts_with('[')) {
            const size_t end = message.find("] ");
            if (end != std::string::npos) message.erase(0, end + 2);
        }
        // The message quotes the token it last read, which may be the rest of the file (an
        // unclosed string): laid out whole in one label, that held the window for seconds.
        return shortened(message, HookToolReport::kMaxReasonBytes);
    }
    return "The data is nested more than " + std::to_string(json::kMaxDepth) + " levels deep.";
}

// The file's top-level value, or why there is none. A missing file is neither.
struct Loaded {
    std::optional<Value> top;
    std::optional<std::string> error;
    std::optional<std::int64_t> tooLargeBytes;
};

Loaded load(const std::string& path) {
    errno = 0;
    const platform::UniqueFd fd = platform::fs::openRegularFile(path);
    const auto size = fd ? platform::fs::fileSize(fd.get()) : std::nullopt;
    if (!size || *size < 0) return {std::nullopt, readFailure(path, errno), std::nullopt};
    if (*size > HookToolReport::kMaxFileBytes) return {std::nullopt, std::nullopt, *size};
    // One byte past the size tells a file that grew meanwhile past the bound.
    const auto bytes = platform::fs::readAt(fd.get(), 0, static_cast<std::size_t>(*size) + 1);
    if (!bytes) return {std::nullopt, readFailure(path, errno), std::nullopt};
    if (bytes->size() > static_cast<std::size_t>(HookToolReport::kMaxFileBytes))
        return {std::nullopt, std::nullopt, static_cast<std::int64_t>(bytes->size())};
    auto parsed = json::parse(*bytes);
    if (!parsed) return {std::nullopt, parseFailure(*bytes), std::nullopt};
    return {std::move(parsed), std::nullopt, std::nullopt};
}

bool isListOfObjects(const Value& value) {
    return value.is_array() &&
           std::all_of(value.begin(), value.end(), [](const Value& item) { return item.is_object(); });
}

std::string shownText(std::string_view text) {
    return shortened(text, HookToolReport::kMaxTextBytes);
}

// A row for an entry of ours, without its id yet; nothing for an entry without a command text or
// of another product. `event` and `matcher` are already cut.
std::optional<HookEntryRow> row(const std::string& event, const std::optional<std::string>& matcher, const Value& entry,
                                bool valid) {
    const auto command = json::getString(entry, "command");
    if (!command || !isOwnHookCommand(*command)) return std::nullopt;
    std::optional<std::int64_t> timeout;
    if (const Value* value = json::member(entry, "timeout"); value && value->is_number()) timeout = json::asInt(*value);
    return HookEntryRow{{}, event, matcher, shownText(*command), timeout, valid};
}

// `event` is the file's own name, `shownEvent` the same cut for the rows.
using Walk = std::function<void(const std::string& event, const std::string& shownEvent, const Value& value,
                                std::vector<HookEntryRow>& rows)>;

HookToolReport read(const std::string& home, const std::string& tool, const std::string& relativePath,
                    const Walk& walk) {
    HookToolReport report;
    report.tool = tool;
    report.path = platform::paths::join(home, relativePath);
    if (platform::fs::exists(report.path)) {
        Loaded loaded = load(report.path);
        report.parseError = std::move(loaded.error);
        report.tooLargeBytes = loaded.tooLargeBytes;
        const Value* hooks = loaded.top ? json::getObject(*loaded.top, "hooks") : nullptr;
        if (hooks) {
            for (const auto& [event, value] : hooks->items())
                walk(event, shownText(event), value, report.entries);
        }
        // Object keys have no order of their own; the sort alone orders events, and keeps file
        // order within one.
        std::stable_sort(report.entries.begin(), report.entries.end(),
                         [](const HookEntryRow& a, const HookEntryRow& b) { return a.event < b.event; });
        report.entryCount = report.entries.size();
        report.invalidEntries =
            static_cast<std::size_t>(std::count_if(report.entries.begin(), report.entries.end(),
                                                   [](const HookEntryRow& entry) { return !entry.validForTool; }));
        if (report.entries.size() > HookToolReport::kMaxRows) report.entries.resize(HookToolReport::kMaxRows);
    }
    report.exists = platform::fs::exists(report.path);
    return report;
}

HookToolReport readClaudeIn(const std::string& home) {
    return read(home, kClaudeTool, kClaudeFile,
                [](const std::string& event, const std::string& shownEvent, const Value& groups, auto& rows) {
                    if (!isListOfObjects(groups)) return;
                    const bool valid = HooksModel::claudeValid().contains(event);
                    for (const Value& group : groups) {
                        const auto matcher = json::getString(group, "matcher");
                        const auto shownMatcher = matcher ? std::optional(shownText(*matcher)) : std::nullopt;
                        const Value* entries = json::member(group, "hooks");
                        if (!entries || !isListOfObjects(*entries)) continue;
                        for (const Value& entry : *entries)
                            if (auto made = row(shownEvent, shownMatcher, entry, valid))
                                rows.push_back(std::move(*made));
                    }
                });
}

HookToolReport readFlatIn(const std::string& home, const std::string& tool, const std::string& relativePath) {
    return read(home, tool, relativePath,
                [](const std::string&, const std::string& shownEvent, const Value& entries, auto& rows) {
                    if (!isListOfObjects(entries)) return;
                    for (const Value& entry : entries)
                        if (auto made = row(shownEvent, std::nullopt, entry, true)) rows.push_back(std::move(*made));
                });
}

// Whole MiB, rounded up, so a file just past the bound never reads as at it.
std::string tooLargeText(std::int64_t bytes) {
    const auto mib = [](std::int64_t size) { return std::to_string((size + (1 << 20) - 1) >> 20) + " MiB"; };
    return "The file holds " + mib(bytes) + "; the Hooks tab reads files of at most " +
           mib(HookToolReport::kMaxFileBytes) + ".";
}

std::vector<HookToolReport> readAll(const std::string& home) {
    return {readClaudeIn(home), readFlatIn(home, kCursorTool, kCursorFile),
            readFlatIn(home, kCopilotTool, kCopilotFile)};
}

bool sameContent(const HookEntryRow& a, const HookEntryRow& b) {
    return std::tie(a.event, a.matcher, a.command, a.timeout, a.validForTool) ==
           std::tie(b.event, b.matcher, b.command, b.timeout, b.validForTool);
}

bool sameContent(const HookToolReport& a, const HookToolReport& b) {
    return std::tie(a.tool, a.path, a.exists, a.parseError, a.tooLargeBytes, a.entryCount, a.invalidEntries) ==
               std::tie(b.tool, b.path, b.exists, b.parseError, b.tooLargeBytes, b.entryCount, b.invalidEntries) &&
           std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), b.entries.end(),
                      [](const HookEntryRow& x, const HookEntryRow& y) { return sameContent(x, y); });
}

// Each row takes the id of the first row of the same content in `earlier` that no row took
// before it (a tool that appends the same entry at each run repeats rows), else a new one.
void keepRowIds(const std::vector<HookEntryRow>& earlier, std::vector<HookEntryRow>& rows) {
    std::vector<bool> taken(earlier.size());
    for (HookEntryRow& row : rows) {
        std::size_t match = 0;
        while (match < earlier.size() && (taken[match] || !sameContent(earlier[match], row)))
            ++match;
        if (match < earlier.size()) taken[match] = true;
        row.id = match < earlier.size() ? earlier[match].id : platform::host::randomUUID();
    }
}

// Gives each fresh report and row the id it had in `earlier` while its content is the same, and
// new ids to the rest. True when nothing differs from `earlier`.
bool keepIds(const std::vector<HookToolReport>& earlier, std::vector<HookToolReport>& fresh) {
    bool same = earlier.size() == fresh.size();
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        const HookToolReport* before = i < earlier.size() ? &earlier[i] : nullptr;
        const bool unchanged = before && sameContent(*before, fresh[i]);
        fresh[i].id = unchanged ? before->id : platform::host::randomUUID();
        keepRowIds(before ? before->entries : std::vector<HookEntryRow>{}, fresh[i].entries);
        same = same && unchanged;
    }
    return same;
}

}  // namespace

bool isOwnHookCommand(std::string_view command) {
    if (command.find("tvx-hook") != std::string_view::npos) return true;
    if (command.find("claude-code hook") != std::string_view::npos) return true;
    std::string lower(command);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower.find("tervix") != std::string::npos;
}

HooksModel::HooksModel(std::string homeFolder, std::shared_ptr<platform::DispatchQueue> queue)
    : home(std::move(homeFolder)),
      queue_(queue ? std::move(queue) : platform::DispatchQueue::serial("dev.tervix.setup.hooks")) {}

const std::set<std::string, std::less<>>& HooksModel::claudeValid() {
    static const std::set<std::string, std::less<>> names{"SessionStart", "UserPromptSubmit", "PreToolUse",
                                                          "PostToolUse",  "Notification",     "Stop",
                                                          "SubagentStop", "SessionEnd",       "PreCompact"};
    return names;
}

void HooksModel::reload() {
    ++readsUnderWay_;
    // The queue is serial and the main loop runs posts in order, so reports arrive as read.
    queue_->async([alive = std::weak_ptr<char>(alive_), this, folder = home, lastRead = lastRead_,
                   post = platform::RunLoop::main().poster()] {
        auto fresh = readAll(folder);
        std::optional<std::vector<HookToolReport>> changedReports;
        if (!keepIds(*lastRead, fresh)) {
            *lastRead = fresh;
            changedReports = std::move(fresh);
        }
        // A large file's parse leaves the allocator's arena full of small free chunks, which the
        // next free of a larger one there gathers up: here, not on the interface thread when
        // it drops the reports it holds (a 120 MB file held the window 300 ms that way).
        platform::HeapTrimmer::trimFreeHeap();
        post([alive, this, changedReports = std::move(changedReports)]() mutable {
            if (alive.expired()) return;
            --readsUnderWay_;
            if (!changedReports) return;
            reports_ = std::move(*changedReports);
            changed.notify();
        });
    });
}

void HooksModel::start() {
    replaceTimer(timer, kRefreshInterval, [this] {
        if (readsUnderWay_ == 0) reload();
    });
}

HookToolReport HooksModel::readClaude() const {
    return readClaudeIn(home);
}

HookToolReport HooksModel::readFlat(const std::string& tool, const std::string& relativePath) const {
    return readFlatIn(home, tool, relativePath);
}

std::string statusText(const HookToolReport& report) {
    if (report.tooLargeBytes) return "too large to inspect";
    if (report.parseError) return "file rejected";
    if (!report.exists) return "not installed";
    if (report.invalidCount() > 0) return std::to_string(report.invalidCount()) + " invalid \u2014 tool rejects file";
    if (report.entryCount > 0) return std::to_string(report.entryCount) + " hooks \u00b7 all valid";
    return "no Tervix hooks";
}

Hue statusHue(const HookToolReport& report) {
    if (report.tooLargeBytes) return Hue::orange;
    if (report.parseError || report.invalidCount() > 0) return Hue::red;
    if (report.exists && !report.entries.empty()) return Hue::green;
    return Hue::grey;
}

std::optional<std::string> cardMessage(const HookToolReport& report) {
    if (report.tooLargeBytes) return tooLargeText(*report.tooLargeBytes);
    // The parser's message quotes the file's own text.
    if (report.parseError) return kRejectedPrefix + isolated(*report.parseError);
    if (!report.exists) return kNotInstalledText;
    if (report.entries.empty()) return kNoHooksText;
    return std::nullopt;
}

std::optional<std::string> moreRowsText(const HookToolReport& report) {
    if (report.entryCount <= report.entries.size()) return std::nullopt;
    return "and " + std::to_string(report.entryCount - report.entries.size()) + " more";
}

std::string timeoutText(const std::optional<std::int64_t>& timeout) {
    return timeout ? std::to_string(*timeout) + "s" : "\u2014";
}

std::string matcherText(const std::optional<std::string>& matcher) {
    return matcher.value_or("\u2014");
}

}  // namespace tervix::app
