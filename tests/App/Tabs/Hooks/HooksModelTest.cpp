/*
 * Checks HooksModel, which reads the Claude Code, Cursor and GitHub Copilot hook files under a
 * home folder. It turns each file into a HookToolReport of rows, counts and a parse or size
 * verdict. Given a queue, reload and the refresh timer put a read on it. The read runs when the
 * test drains the queue, and it publishes on the next main-loop turn only if the reports differ,
 * with unchanged reports and rows keeping their ids. Built with only a home folder, the model's
 * readClaude and readFlat are called directly. These direct calls check file shapes, the cutting
 * of long texts and reasons, and the row and size bounds.
 */
#include "App/Tabs/Hooks/HooksModel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "App/Tabs/Kit/Isolated.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/Text/Utf8.h"
#include "tests/support/RecordingQueue.h"
#include "tests/support/TempDir.h"

namespace tervix::app {
namespace {

using namespace std::chrono_literals;

// event, matcher text, command, timeout text, valid
using Row = std::tuple<std::string, std::string, std::string, std::string, bool>;

// Turns each listed entry into display texts through matcherText and timeoutText, so expectations
// compare what a row would show, dashes included.
std::vector<Row> rowsOf(const HookToolReport& report) {
    std::vector<Row> rows;
    for (const auto& entry : report.entries)
        rows.emplace_back(entry.event, matcherText(entry.matcher), entry.command, timeoutText(entry.timeout),
                          entry.validForTool);
    return rows;
}

class HooksModelTest : public ::testing::Test {
protected:
    HooksModelTest() : scope(loop) {}

    std::string claudePath() const { return sandbox.home() + "/.claude/settings.json"; }
    std::string cursorPath() const { return sandbox.home() + "/.cursor/hooks.json"; }
    std::string copilotPath() const { return sandbox.home() + "/.copilot/hooks/tervix.json"; }
    // Creates missing parent folders first, since the Copilot path sits two folders deep.
    static void put(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        testing::writeFile(path, text);
    }

    // Runs the reads queued so far, then the main-loop turn that publishes them.
    void settle() {
        queue->drain();
        loop.runFor(0ms);
    }

    testing::Sandbox sandbox;
    platform::RunLoop loop{platform::RunLoop::Clock::virtualTime};
    platform::ScopedMainRunLoop scope;
    std::shared_ptr<testing::RecordingQueue> queue = std::make_shared<testing::RecordingQueue>("hooks");
};

// A read publishes on the next main-loop turn, and only when the reports differ from the last
// read's: the same files read again every four seconds publish nothing. A report or row whose
// content is unchanged keeps its id.
TEST_F(HooksModelTest, AReadPublishesOnlyReportsThatChanged) {
    HooksModel model(sandbox.home(), queue);
    int published = 0;
    const auto token = model.changed.subscribe([&] { ++published; });
    // reload only queues a read. The reports stay empty and reading() stays true until the queue
    // runs the read and a loop turn publishes it.
    model.reload();
    EXPECT_TRUE(model.reports().empty()) << "published only on the next main-loop turn";
    EXPECT_TRUE(model.reading());
    settle();
    EXPECT_FALSE(model.reading());
    // With no files at all there are still three reports, in the order Claude Code, Cursor, GitHub
    // Copilot, each not installed and grey.
    ASSERT_EQ(model.reports().size(), 3u);
    EXPECT_EQ(published, 1);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Claude Code", claudePath()}, {"Cursor", cursorPath()}, {"GitHub Copilot", copilotPath()}};
    for (size_t i = 0; i < 3; ++i) {
        const HookToolReport& report = model.reports()[i];
        EXPECT_EQ(std::pair(report.tool, report.path), expected[i]);
        EXPECT_FALSE(report.exists);
        EXPECT_FALSE(report.parseError);
        EXPECT_EQ(statusText(report), "not installed");
        EXPECT_EQ(statusHue(report), Hue::grey);
        EXPECT_EQ(cardMessage(report), kNotInstalledText);
    }

    // The command holds "tvx-hook", so the reader counts it as ours.
    const std::string own = R"({"command":"/opt/tvx-hook --app cursor"})";
    const auto cursorFile = [&](const std::string& entries) {
        // Returns a closure instead of writing now, so each step writes its file only when its
        // turn comes.
        return [this, text = R"({"hooks":{"stop":[)" + entries + "]}}"] { put(cursorPath(), text); };
    };
    struct Step {
        const char* name;
        std::function<void()> change;
        bool publishes;
        std::string cursorStatus;
        std::vector<int> rowIdsFrom;  // for each Cursor row, the row before whose id it kept, or -1
    };
    // Another product's entry leaves the report as it was, so nothing publishes and the row keeps
    // its id. An entry put first pushes the identical pair to positions 1 and 2, and they keep the
    // ids of old rows 0 and 1. Changing that first entry's timeout gives it a new id, while the
    // pair keep the ids of rows 1 and 2.
    const std::vector<Step> steps{
        {"nothing changed", [] {}, false, "not installed", {}},
        {"one entry of ours", cursorFile(own), true, "1 hooks \u00b7 all valid", {-1}},
        {"the same file written again", cursorFile(own), false, "1 hooks \u00b7 all valid", {0}},
        {"another product's entry added",
         cursorFile(R"({"command":"other-guard"},)" + own),
         false,
         "1 hooks \u00b7 all valid",
         {0}},
        {"the same entry appended", cursorFile(own + "," + own), true, "2 hooks \u00b7 all valid", {0, -1}},
        {"another entry before both",
         cursorFile(R"({"command":"tvx-hook first"},)" + own + "," + own),
         true,
         "3 hooks \u00b7 all valid",
         {-1, 0, 1}},
        {"the timeout changed",
         cursorFile(R"({"command":"tvx-hook first","timeout":5},)" + own + "," + own),
         true,
         "3 hooks \u00b7 all valid",
         {-1, 1, 2}},
        {"the file removed", [&] { std::filesystem::remove(cursorPath()); }, true, "not installed", {}},
    };
    model.start();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::vector<HookToolReport> before = model.reports();
        const int publishedBefore = published;
        step.change();
        // Running to 100ms short of the interval queues nothing; the last 100ms makes the refresh
        // due and queues one read.
        loop.runFor(HooksModel::kRefreshInterval - 100ms);
        EXPECT_TRUE(queue->items.empty()) << "no read before the refresh is due";
        loop.runFor(100ms);
        EXPECT_TRUE(model.reading());
        settle();
        EXPECT_FALSE(model.reading());
        EXPECT_EQ(published - publishedBefore, step.publishes ? 1 : 0);
        const auto& reports = model.reports();
        EXPECT_EQ(statusText(reports[1]), step.cursorStatus);
        EXPECT_EQ(reports[0].id, before[0].id) << "unchanged reports keep their ids";
        EXPECT_EQ(reports[2].id, before[2].id);
        // The Cursor report gets a new id exactly when the step publishes.
        EXPECT_EQ(reports[1].id == before[1].id, !step.publishes);
        std::vector<int> from;
        for (const auto& row : reports[1].entries) {
            const auto& earlier = before[1].entries;
            const auto same =
                std::find_if(earlier.begin(), earlier.end(), [&](const HookEntryRow& old) { return old.id == row.id; });
            from.push_back(same == earlier.end() ? -1 : static_cast<int>(same - earlier.begin()));
            EXPECT_FALSE(row.id.empty());
        }
        EXPECT_EQ(from, step.rowIdsFrom);
    }
}

// The model goes while its read is queued and its timer is set. Draining that read and running 10s
// afterwards must publish nothing.
TEST_F(HooksModelTest, ATimerTickAfterTheModelIsGoneDoesNothing) {
    int published = 0;
    {
        HooksModel model(sandbox.home(), queue);
        const auto token = model.changed.subscribe([&] { ++published; });
        model.start();
        model.reload();  // its read is still queued when the model goes
    }
    queue->drain();
    loop.runFor(10s);
    EXPECT_EQ(published, 0);
}

// The files are read in the queue's item, not on the interface thread when the read is asked
// for: a file written between the two is in the report. A tick while that read waits starts none.
TEST_F(HooksModelTest, TheFilesAreReadOnTheModelsQueue) {
    // The reload queues one read, and the file is written after it. Three intervals pass without a
    // drain, and the queue still holds just that read. Once run, the read sees the file written
    // after the request.
    HooksModel model(sandbox.home(), queue);
    model.start();
    model.reload();
    put(cursorPath(), R"({"hooks":{"stop":[{"command":"/opt/tvx-hook --app cursor"}]}})");
    loop.runFor(3 * HooksModel::kRefreshInterval);
    EXPECT_TRUE(model.reports().empty());
    EXPECT_EQ(queue->items.size(), 1u);
    settle();
    ASSERT_EQ(model.reports().size(), 3u);
    EXPECT_EQ(statusText(model.reports()[1]), "1 hooks · all valid");
    // Once the read is in, the next interval queues a fresh one.
    loop.runFor(HooksModel::kRefreshInterval);
    EXPECT_EQ(queue->items.size(), 1u) << "the refresh goes on once the read is in";
}

// A case for the Claude Code reader: the file text or a folder in its place, and the expected
// status, hue, rows and parse-error verdict.
struct FileCase {
    const char* name;
    std::optional<std::string> content;  // nothing: a folder at the path
    std::string status;
    Hue hue;
    std::vector<Row> rows;
    bool rejected = false;
};

// Own entries, validity, order, timeouts and matchers, and every way a file can fail, as the
// Claude Code reader sees them.
TEST_F(HooksModelTest, ClaudeCodeFiles) {
    // This command with spaces counts as ours through its tvx-hook part. Across the cases,
    // "claude-code hook" and "tervix" in any case mark a command as ours too. "TVX-HOOK" and
    // "Claude-Code Hook" do not, and a non-string command is skipped. A type of prompt and extra
    // keys do not matter.
    const std::string own = "/Apps/Tervix Setup.app/Contents/Helpers/tvx-hook --profile claude-code";
    // Only unparsable text or a folder at the path is rejected. Valid JSON of the wrong shape,
    // such as an array, a number or hooks as an array, reads as having no Tervix hooks, in grey.
    // An unknown event gives an invalid row and a red status. Rows sort by event name by code
    // point, so PostToolUse precedes PreToolUse, and keep file order within an event.
    const std::vector<FileCase> cases{
        {"trailing comma", R"({"hooks":{},})", "file rejected", Hue::red, {}, true},
        {"empty file", "", "file rejected", Hue::red, {}, true},
        {"folder at the path", std::nullopt, "file rejected", Hue::red, {}, true},
        {"markup is no JSON", "<b>x</b>", "file rejected", Hue::red, {}, true},
        {"empty array", "[]", "no Tervix hooks", Hue::grey, {}},
        {"a number", "42", "no Tervix hooks", Hue::grey, {}},
        {"no hooks object", R"({"hooks":[],"theme":"dark"})", "no Tervix hooks", Hue::grey, {}},
        {"other products only",
         R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"other-guard check"}]}]}})",
         "no Tervix hooks",
         Hue::grey,
         {}},
        {"one valid entry",
         R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":")" + own +
             R"(","timeout":10}]}]}})",
         "1 hooks \u00b7 all valid",
         Hue::green,
         {{"PreToolUse", "Bash", own, "10s", true}}},
        {"an unknown event",
         R"({"hooks":{"PreToolUseX":[{"hooks":[{"command":"tvx-hook x"}]}],
                      "PreToolUse":[{"hooks":[{"command":"tvx-hook p"}]}]}})",
         "1 invalid \u2014 tool rejects file",
         Hue::red,
         {{"PreToolUse", "\u2014", "tvx-hook p", "\u2014", true},
          {"PreToolUseX", "\u2014", "tvx-hook x", "\u2014", false}}},
        {"order by code point, file order within an event",
         R"({"hooks":{"Stop":[{"hooks":[{"command":"tvx-hook stop-1"}]},{"hooks":[{"command":"tvx-hook stop-2"}]}],
                      "SessionStart":[{"hooks":[{"command":"tvx-hook start"}]}],
                      "PreToolUse":[{"hooks":[{"command":"tvx-hook pre"}]}],
                      "PostToolUse":[{"hooks":[{"command":"tvx-hook post"}]}],
                      "SessionEnd":[{"hooks":[{"command":"tvx-hook end"}]}]}})",
         "6 hooks \u00b7 all valid",
         Hue::green,
         {{"PostToolUse", "\u2014", "tvx-hook post", "\u2014", true},
          {"PreToolUse", "\u2014", "tvx-hook pre", "\u2014", true},
          {"SessionEnd", "\u2014", "tvx-hook end", "\u2014", true},
          {"SessionStart", "\u2014", "tvx-hook start", "\u2014", true},
          {"Stop", "\u2014", "tvx-hook stop-1", "\u2014", true},
          {"Stop", "\u2014", "tvx-hook stop-2", "\u2014", true}}},
        {"which commands are ours",
         R"({"hooks":{"Stop":[{"hooks":[
             {"command":"/usr/local/bin/claude-code hook --profile a"},
             {"command":"/opt/TERVIX/run"},
             {"command":"TVX-HOOK run"},
             {"command":"Claude-Code Hook"},
             {"command":42},
             {"type":"prompt","command":"tvx-hook typed","extra":[1]}]}]}})",
         "3 hooks \u00b7 all valid",
         Hue::green,
         {{"Stop", "\u2014", "/usr/local/bin/claude-code hook --profile a", "\u2014", true},
          {"Stop", "\u2014", "/opt/TERVIX/run", "\u2014", true},
          {"Stop", "\u2014", "tvx-hook typed", "\u2014", true}}},
        {"timeouts and matchers",
         R"({"hooks":{"Stop":[{"matcher":"Bash|Edit","hooks":[
             {"command":"tvx-hook a","timeout":10},{"command":"tvx-hook b","timeout":"10"},
             {"command":"tvx-hook c","timeout":10.0},{"command":"tvx-hook d","timeout":10.5},
             {"command":"tvx-hook e","timeout":true},{"command":"tvx-hook f","timeout":-3}]},
             {"matcher":5,"hooks":[{"command":"tvx-hook g"}]}]}})",
         "7 hooks \u00b7 all valid",
         Hue::green,
         {{"Stop", "Bash|Edit", "tvx-hook a", "10s", true},
          {"Stop", "Bash|Edit", "tvx-hook b", "\u2014", true},
          {"Stop", "Bash|Edit", "tvx-hook c", "10s", true},
          {"Stop", "Bash|Edit", "tvx-hook d", "\u2014", true},
          {"Stop", "Bash|Edit", "tvx-hook e", "\u2014", true},
          {"Stop", "Bash|Edit", "tvx-hook f", "-3s", true},
          {"Stop", "\u2014", "tvx-hook g", "\u2014", true}}},
        {"shapes that are skipped",
         R"({"hooks":{"Stop":{"hooks":[{"command":"tvx-hook a"}]},
                      "SessionEnd":[{"hooks":[{"command":"tvx-hook b"}]}, "text"],
                      "Notification":[{"hooks":{"command":"tvx-hook c"}},{"hooks":[{"command":"tvx-hook d"},7]},
                                      {"hooks":[{"command":"tvx-hook e"}]}]}})",
         "1 hooks \u00b7 all valid",
         Hue::green,
         {{"Notification", "\u2014", "tvx-hook e", "\u2014", true}}},
    };
    // Each case starts from an empty .claude folder, writes the file or puts a folder at its path,
    // and reads with a queueless model.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(sandbox.home() + "/.claude");
        if (c.content)
            put(claudePath(), *c.content);
        else
            std::filesystem::create_directories(claudePath());
        const HookToolReport report = HooksModel(sandbox.home()).readClaude();
        EXPECT_EQ(report.tool, "Claude Code");
        EXPECT_TRUE(report.exists);
        EXPECT_EQ(statusText(report), c.status);
        EXPECT_EQ(statusHue(report), c.hue);
        // Only an integer or whole-double timeout becomes "Ns", negative included. A non-string
        // matcher shows a dash. A malformed element in an event's array drops that whole event,
        // and a malformed hook drops its group.
        EXPECT_EQ(rowsOf(report), c.rows);
        EXPECT_EQ(report.parseError.has_value(), c.rejected);
        if (c.rejected) {
            EXPECT_FALSE(report.parseError->empty());
            // The reason sits between U+2068 and U+2069, the first-strong-isolate and
            // pop-directional-isolate marks, so its text direction cannot reorder the prefix.
            EXPECT_EQ(cardMessage(report), kRejectedPrefix + ("\u2068" + *report.parseError + "\u2069"));
        } else if (c.rows.empty()) {
            // A readable file with no rows of ours gets kNoHooksText, and a file with rows gets no
            // message.
            EXPECT_EQ(cardMessage(report), kNoHooksText);
        } else {
            EXPECT_EQ(cardMessage(report), std::nullopt);
        }
    }
}

// The parser's and the file system's own words reach the card.
TEST_F(HooksModelTest, RejectedFilesCarryTheReasonTheyFailed) {
    put(claudePath(), R"({"hooks":{},})");
    std::filesystem::create_directories(copilotPath());
    HooksModel model(sandbox.home(), queue);
    const auto claude = model.readClaude();
    ASSERT_TRUE(claude.parseError);
    // In {"hooks":{},} the comma is column 12, so the parser stops at the closing brace in column
    // 13. The bracketed exception tag is not part of the reason.
    EXPECT_NE(claude.parseError->find("parse error at line 1, column 13"), std::string::npos) << *claude.parseError;
    EXPECT_EQ(claude.parseError->find("[json.exception"), std::string::npos);
    put(claudePath(), "");
    const auto empty = model.readClaude().parseError;
    ASSERT_TRUE(empty);
    EXPECT_NE(empty->find("unexpected end of input"), std::string::npos) << *empty;
    // readFlat takes the tool name and a path relative to home. A folder there gives the file
    // system's own words after the file's name.
    const auto copilot = model.readFlat("GitHub Copilot", ".copilot/hooks/tervix.json");
    ASSERT_TRUE(copilot.parseError);
    EXPECT_EQ(*copilot.parseError, "The file \u201ctervix.json\u201d couldn't be read: Is a directory");

    // A FIFO at the path is refused at once: the interface thread never waits for a writer.
    std::filesystem::create_directories(sandbox.home() + "/.cursor");
    // Opening a FIFO for reading would wait for a writer, so the reader refuses it while still
    // reporting that the file exists.
    ASSERT_EQ(::mkfifo(cursorPath().c_str(), 0600), 0);
    const auto cursor = model.readFlat("Cursor", ".cursor/hooks.json");
    EXPECT_TRUE(cursor.exists);
    ASSERT_TRUE(cursor.parseError);
    EXPECT_EQ(statusText(cursor), "file rejected");

    // Nesting deeper than the parser takes is refused with its own reason.
    put(claudePath(), std::string(600, '[') + std::string(600, ']'));
    const auto deep = model.readClaude().parseError;
    ASSERT_TRUE(deep);
    EXPECT_NE(deep->find("nested more than 512 levels"), std::string::npos) << *deep;
}

// An unclosed string runs to the end of the file, and the parser's reason quotes all of it: the
// card shows a few hundred bytes of it, cut between characters.
TEST_F(HooksModelTest, AReasonThatQuotesTheRestOfTheFileIsCut) {
    struct Case {
        const char* name;
        std::string opening;
        std::string character;
        std::size_t count;
    };
    // Each opening leaves a string unclosed, so the parser's reason quotes megabytes. The extra
    // spaces in the "on" cases shift where the byte limit falls inside a two- or four-byte
    // character.
    const std::vector<Case> cases{
        {"two million ASCII letters", R"({"version":1,"hooks":{},"x":")", "a", 2'000'000},
        {"two-byte characters", R"({"version":1,"hooks":{},"x":")", "\u00e9", 500'000},
        {"two-byte characters, one byte on", R"({"version":1, "hooks":{},"x":")", "\u00e9", 500'000},
        {"four-byte characters", R"({"version":1,"hooks":{},"x":")", "\U0001F600", 250'000},
        {"four-byte characters, two bytes on", R"({"version":1,  "hooks":{}, "x":")", "\U0001F600", 250'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.opening;
        for (std::size_t i = 0; i < c.count; ++i)
            text += c.character;
        put(cursorPath(), text);
        const auto report = HooksModel(sandbox.home()).readFlat("Cursor", ".cursor/hooks.json");
        ASSERT_TRUE(report.parseError);
        const std::string& reason = *report.parseError;
        // The reason is at most kMaxReasonBytes plus the three bytes of "…". It is at least
        // kMaxReasonBytes − 3, since backing off to a character start drops at most three bytes of
        // a four-byte character.
        EXPECT_LE(reason.size(), HookToolReport::kMaxReasonBytes + std::string_view("\u2026").size());
        EXPECT_GE(reason.size(), HookToolReport::kMaxReasonBytes - 3);
        EXPECT_TRUE(reason.ends_with("\u2026")) << reason;
        EXPECT_NE(reason.find("missing closing quote"), std::string::npos) << reason;
        EXPECT_TRUE(platform::text::isValidUtf8(reason)) << reason;
        EXPECT_EQ(cardMessage(report), kRejectedPrefix + isolated(reason));
    }
}

// Builds count copies of text, reserving the whole size first, since callers ask for up to a
// million copies.
std::string repeated(std::string_view text, std::size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += text;
    return out;
}

// A tool that appends an entry at each run leaves thousands of them: the report lists the first
// kMaxRows in order and counts every one, valid or not, listed or not.
TEST_F(HooksModelTest, ManyEntriesAreListedUpToTheBoundAndCountedInFull) {
    struct Case {
        const char* name;
        std::size_t valid;    // under PreToolUse, listed first
        std::size_t invalid;  // under an event Claude Code does not know, listed after them
        std::string status;
        std::optional<std::string> more;
    };
    // With kMaxRows at 100, 101 entries leave 1 unlisted. 300 valid and 2 invalid entries list the
    // first 100 valid ones and leave 302 − 100 = 202. The status still counts both unlisted
    // invalid ones.
    const std::vector<Case> cases{
        {"just under the bound", 99, 0, "99 hooks \u00b7 all valid", std::nullopt},
        {"at the bound", 100, 0, "100 hooks \u00b7 all valid", std::nullopt},
        {"one past the bound", 101, 0, "101 hooks \u00b7 all valid", "and 1 more"},
        {"eight thousand", 8000, 0, "8000 hooks \u00b7 all valid", "and 7900 more"},
        {"invalid ones past the bound", 300, 2, "2 invalid \u2014 tool rejects file", "and 202 more"},
    };
    const auto entries = [](const char* prefix, std::size_t count) {
        std::string list;
        for (std::size_t i = 0; i < count; ++i)
            list +=
                (i == 0 ? "" : ",") + std::string(R"({"command":"tvx-hook )") + prefix + std::to_string(i) + R"("})";
        return list;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(claudePath(), R"({"hooks":{"PreToolUse":[{"hooks":[)" + entries("pre ", c.valid) +
                              R"(]}],"ZZUnknown":[{"hooks":[)" + entries("zz ", c.invalid) + "]}]}}");
        const HookToolReport report = HooksModel(sandbox.home()).readClaude();
        // Rows are capped at kMaxRows, while entryCount and invalidCount cover every entry.
        ASSERT_EQ(report.entries.size(), std::min<std::size_t>(c.valid + c.invalid, HookToolReport::kMaxRows));
        EXPECT_EQ(report.entryCount, c.valid + c.invalid);
        EXPECT_EQ(report.invalidCount(), c.invalid);
        EXPECT_EQ(report.entries.front().command, "tvx-hook pre 0");
        // The listed rows are the file's first ones in order, so the last is "pre" followed by the
        // row count minus one.
        EXPECT_EQ(report.entries.back().command, "tvx-hook pre " + std::to_string(report.entries.size() - 1));
        EXPECT_EQ(statusText(report), c.status);
        EXPECT_EQ(statusHue(report), c.invalid > 0 ? Hue::red : Hue::green);
        EXPECT_EQ(moreRowsText(report), c.more);
    }
}

// Texts of megabytes are cut to a few hundred bytes, between characters, with "…"; whether an
// entry is ours and whether its event is valid is judged on the whole text.
TEST_F(HooksModelTest, LongEventsMatchersAndCommandsAreCut) {
    const std::string ellipsis = "\u2026";
    struct Case {
        const char* name;
        std::string event;
        std::string matcher;
        std::string command;
        Row row;
    };
    // Texts are cut at 300 bytes. "tvx-hook " is 9 bytes, so 291 letters fill the limit exactly
    // and are not cut. "X" plus 149 two-byte characters is 299 bytes, and a 150th would cross 300,
    // so the cut falls before it. 75 four-byte characters fill 300 exactly, while after "ab" only
    // 74 fit, in 298. A command with tvx-hook past the cut still counts as ours, and a cut event
    // is still judged on its whole text.
    const std::vector<Case> cases{
        {"a command of four million bytes",
         "Stop",
         "Bash",
         "tvx-hook " + std::string(4'000'000 - 9, 'a'),
         {"Stop", "Bash", "tvx-hook " + std::string(291, 'a') + ellipsis, "\u2014", true}},
        {"a command as long as the bound",
         "Stop",
         "Bash",
         "tvx-hook " + std::string(291, 'a'),
         {"Stop", "Bash", "tvx-hook " + std::string(291, 'a'), "\u2014", true}},
        {"ours by words past the cut",
         "Stop",
         "Bash",
         std::string(1000, 'a') + " tvx-hook",
         {"Stop", "Bash", std::string(300, 'a') + ellipsis, "\u2014", true}},
        {"an event of three million bytes",
         std::string(3'000'000, 'E'),
         "Bash",
         "tvx-hook",
         {std::string(300, 'E') + ellipsis, "Bash", "tvx-hook", "\u2014", false}},
        {"an event of two-byte characters, one byte on",
         "X" + repeated("\u00e9", 1'000'000),
         "Bash",
         "tvx-hook",
         {"X" + repeated("\u00e9", 149) + ellipsis, "Bash", "tvx-hook", "\u2014", false}},
        {"a matcher of four-byte characters",
         "Stop",
         repeated("\U0001F600", 500'000),
         "tvx-hook",
         {"Stop", repeated("\U0001F600", 75) + ellipsis, "tvx-hook", "\u2014", true}},
        {"a matcher of four-byte characters, two bytes on",
         "Stop",
         "ab" + repeated("\U0001F600", 500'000),
         "tvx-hook",
         {"Stop", "ab" + repeated("\U0001F600", 74) + ellipsis, "tvx-hook", "\u2014", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(claudePath(), R"({"hooks":{")" + c.event + R"(":[{"matcher":")" + c.matcher + R"(","hooks":[{"command":")" +
                              c.command + R"("}]}]}})");
        const HookToolReport report = HooksModel(sandbox.home()).readClaude();
        EXPECT_EQ(rowsOf(report), std::vector<Row>{c.row});
        for (const auto& entry : report.entries)
            for (const std::string& text : {entry.event, *entry.matcher, entry.command}) {
                // Every shown text stays within kMaxTextBytes plus the ellipsis and is valid
                // UTF-8, so no cut splits a character.
                EXPECT_LE(text.size(), HookToolReport::kMaxTextBytes + ellipsis.size());
                EXPECT_TRUE(platform::text::isValidUtf8(text));
            }
    }
}

// A file past the bound is reported by its size and never read: not even a sparse gibibyte.
TEST_F(HooksModelTest, AFilePastTheBoundIsReportedTooLargeUnread) {
    const std::string entry = R"({"hooks":{"stop":[{"command":"/opt/tvx-hook --app cursor"}]}})";
    // Pads the entry with spaces to exactly size bytes, so the file stays valid JSON.
    const auto padded = [&](std::int64_t size) {
        return entry + std::string(static_cast<std::size_t>(size) - entry.size(), ' ');
    };
    // A file of exactly kMaxFileBytes is read as usual.
    put(cursorPath(), padded(HookToolReport::kMaxFileBytes));
    HooksModel model(sandbox.home(), queue);
    const auto atTheBound = model.readFlat("Cursor", ".cursor/hooks.json");
    EXPECT_FALSE(atTheBound.tooLargeBytes);
    EXPECT_EQ(statusText(atTheBound), "1 hooks \u00b7 all valid");

    // One byte more is not read: there is no parse error and there are no rows, only the size and
    // an orange status.
    put(cursorPath(), padded(HookToolReport::kMaxFileBytes + 1));
    const auto past = model.readFlat("Cursor", ".cursor/hooks.json");
    EXPECT_TRUE(past.exists);
    EXPECT_EQ(past.tooLargeBytes, HookToolReport::kMaxFileBytes + 1);
    EXPECT_FALSE(past.parseError);
    EXPECT_TRUE(past.entries.empty());
    EXPECT_EQ(statusText(past), "too large to inspect");
    EXPECT_EQ(statusHue(past), Hue::orange);
    // The limit reads as 4 MiB, and 4 MiB plus one byte shows as 5 MiB, so the size is rounded up
    // to whole mebibytes.
    EXPECT_EQ(cardMessage(past), "The file holds 5 MiB; the Hooks tab reads files of at most 4 MiB.");

    // The size is taken without reading the file, so a sparse gibibyte created by resize_file is
    // reported as 1024 MiB.
    std::filesystem::resize_file(cursorPath(), std::uintmax_t{1} << 30);
    const auto sparse = model.readFlat("Cursor", ".cursor/hooks.json");
    EXPECT_EQ(sparse.tooLargeBytes, std::int64_t{1} << 30);
    EXPECT_EQ(cardMessage(sparse), "The file holds 1024 MiB; the Hooks tab reads files of at most 4 MiB.");
}

// Cursor and Copilot know no matcher and reject no event name.
TEST_F(HooksModelTest, FlatFilesListEveryOwnEntryAsValid) {
    // A made-up event is valid, its matcher is not shown, and "tervix-wrapper" counts as ours. An
    // event whose value is a string is skipped. Rows sort by event name.
    put(cursorPath(), R"({"version":1,"hooks":{
        "madeUpEvent":[{"command":"/x/tvx-hook --app cursor","matcher":"Bash","timeout":10}],
        "beforeShellExecution":[{"command":"other tool"},{"command":"tervix-wrapper"}],
        "stop":"tvx-hook not a list"}})");
    HooksModel model(sandbox.home(), queue);
    const auto cursor = model.readFlat("Cursor", ".cursor/hooks.json");
    EXPECT_EQ(rowsOf(cursor), (std::vector<Row>{{"beforeShellExecution", "\u2014", "tervix-wrapper", "\u2014", true},
                                                {"madeUpEvent", "\u2014", "/x/tvx-hook --app cursor", "10s", true}}));
    EXPECT_EQ(cursor.invalidCount(), 0u);
    EXPECT_EQ(statusText(cursor), "2 hooks \u00b7 all valid");
    EXPECT_EQ(statusHue(cursor), Hue::green);
}

}  // namespace
}  // namespace tervix::app
