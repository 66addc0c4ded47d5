/*
 * Checks the activity tab's text model without any window: how launchctl print output and exit
 * codes become a status, how readLastEntries takes whole JSON objects from the end of a log, and
 * how build turns logs and statuses into segments tagged with a font and a colour role. The
 * fixture points each model at a temporary logs folder and answers launchctl queries from a map,
 * where an absent label counts as not loaded. It also holds the clock at kNow and the time zone at
 * UTC, so ages and times in the built text are fixed. joined and linesOf turn the segment list
 * into one string or into per-line groups for the checks.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "App/Tabs/Activity/ActivityTabModel.h"
#include "Platform/Time/Iso8601.h"
#include "Platform/Tools/ToolTable.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TempDir.h"

namespace tervix::app {
namespace activity_tab_model_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fixed moment: 2026-12-14 09:00:00 UTC.
const platform::TimePoint kNow = std::chrono::system_clock::from_time_t(1797238800);

// Concatenates every segment's text, so a whole build can be compared with one expected string.
std::string joined(const std::vector<Segment>& segments) {
    std::string out;
    for (const auto& segment : segments)
        out += segment.text;
    return out;
}

// The segments of each text line (a line ends with the segment whose text ends in "\n").
std::vector<std::vector<Segment>> linesOf(const std::vector<Segment>& segments) {
    // Starts with one open line; each segment that ends in a line feed closes the current group
    // and opens the next.
    std::vector<std::vector<Segment>> out(1);
    for (const auto& segment : segments) {
        out.back().push_back(segment);
        if (segment.text.ends_with('\n')) out.emplace_back();
    }
    // Drops the group opened after the final line feed, which is empty when the text ends in a
    // line feed, as every build checked here does.
    out.pop_back();
    return out;
}

// One JSON Lines record with ts first and then `extra`, which must be JSON members without braces;
// by default it is a POST with status 200.
std::string entryLine(const std::string& ts, const std::string& extra = R"("method":"POST","status":200)") {
    return R"({"ts":")" + ts + R"(",)" + extra + "}\n";
}

// The ISO 8601 time `second` seconds after kNow, with milliseconds; under the fixture's UTC zone,
// characters 11 to 18 are the HH:MM:SS the tail shows.
std::string tsAt(int second) {
    return platform::iso8601::withMilliseconds(kNow + std::chrono::seconds(second));
}

// Shared setup for tests that build a model over files in a temporary logs folder.
class ActivityModel : public ::testing::Test {
protected:
    // Creates the logs folder up front, so a test can write a log file into it without creating
    // anything first.
    ActivityModel() { fs::create_directories(logs); }

    // The lambda captures `statuses` by value, so the model keeps its own copy; any label not in
    // the map answers {"not loaded", 0}.
    ActivityTabModel model(std::map<std::string, LaunchctlStatus> statuses = {}) {
        return ActivityTabModel(
            logs,
            [statuses](const std::string& label) {
                const auto it = statuses.find(label);
                return it == statuses.end() ? LaunchctlStatus{"not loaded", 0} : it->second;
            },
            clock);
    }
    // Turns a source name such as hook into the path of its .activity.jsonl log under `logs`.
    std::string log(const std::string& name) const { return logs + "/" + name + ".activity.jsonl"; }

    // Declared first, so UTC is in force before `clock` and any model exist; members are built in
    // declaration order.
    const testing::ScopedTimeZone utc{"UTC"};
    testing::TempDir dir;
    // Built from `dir`, which must therefore be declared above it.
    std::string logs = dir / "logs";
    // A manual clock held at kNow, so a log's age and the footer's time come out exact.
    platform::ManualClock clock{kNow};
};

// A non-zero exit gives not loaded, whatever was printed. Otherwise, a line whose key is exactly
// pid and whose value is a positive integer gives running with that pid, and the last such line
// wins: 7 then +42 gives 42. Anything else gives loaded with pid 0, for example ppid, 12x, -4 or
// 0.
TEST(LaunchctlStatus, PrintOutputTable) {
    const struct {
        int exit;
        std::string out;
        LaunchctlStatus expected;
    } cases[] = {
        {0, "gui/501/x = {\n\tstate = running\n\tpid = 4321\n}\n", {"running", 4321}},
        {0, "pid = 0\n", {"loaded", 0}},
        {0, "\tpid =\n", {"loaded", 0}},
        {0, "  pid = abc\n", {"loaded", 0}},
        {0, "pid = 12x\npid = -4\n", {"loaded", 0}},
        {0, "pid = 7\n\tpid = +42 \n", {"running", 42}},
        {0, "pid = 7\npid = 0\n", {"running", 7}},  // a later line that does not qualify changes nothing
        {0, "pid = 5 = 6\n", {"running", 5}},
        {0, "\tpid == 9\n", {"running", 9}},  // empty pieces between the "=" signs are dropped
        {0, "pidfile = 3\nppid = 4\n", {"loaded", 0}},
        {0, "", {"loaded", 0}},
        {0, "pid = 8\n\xff\xfe", {"loaded", 0}},  // output that does not decode counts as empty
        {113, "pid = 99\n", {"not loaded", 0}},
        {1, "", {"not loaded", 0}},
    };
    // SCOPED_TRACE tags any failure with the output that produced it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(parseLaunchctlPrint(c.exit, c.out), c.expected);
    }
}

// The query runs the program the tool table names, as a real child process.
TEST(LaunchctlStatus, RealToolRunsAreBoundedAndIgnoreStandardError) {
    // Each fake tool is a shell script in its own temporary folder, made executable, so the query
    // starts a real process.
    testing::TempDir dir;
    const auto tool = [&](const std::string& name, const std::string& body) {
        const std::string path = dir / name;
        testing::writeFile(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    };
    const struct {
        std::string program;
        LaunchctlStatus expected;
    } cases[] = {
        // The arguments it was given come back as the pid line's value, when they are right.
        {tool("echo",
              "[ \"$1\" = print ] && [ \"$2\" = \"gui/$(id -ru)/dev.tervix.policy-daemon\" ] && "
              "echo \"pid = 77\"\n"),
         {"running", 77}},
        // Much more on standard error than a pipe holds: discarded, so the tool never blocks on it.
        {tool("chatty", "head -c 4000000 /dev/zero >&2\necho 'pid = 31'\n"), {"running", 31}},
        {tool("failing", "echo 'pid = 5'\nexit 113\n"), {"not loaded", 0}},
        // Closes its output, then hangs: killed at the bound and counted as not loaded.
        {tool("hung", "echo 'pid = 6'\nexec >&-\nexec sleep 30\n"), {"not loaded", 0}},
        {dir / "missing", {"not loaded", 0}},
    };
    // The query is given 300 ms; the ten-second ceiling still catches a query that waits out the
    // hung tool's 30 s sleep.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // Points the tool table's launchctl entry at this case's program for as long as
        // `launchctl` lives.
        platform::tools::ScopedToolOverride launchctl(platform::tools::kLaunchctl, c.program);
        const auto started = std::chrono::steady_clock::now();
        // The program is asked about the policy daemon's label, the same label the echo script
        // checks for in its second argument.
        EXPECT_EQ(ActivityTabModel::launchctlStatus("dev.tervix.policy-daemon", 300ms), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
}

// The first line is 217 bytes long and the file grows past 102400 bytes, so it holds about 470
// lines, of which the final 64 KiB window covers about 299.
TEST_F(ActivityModel, ReadLastEntriesTakesTheWindowsWholeObjectsFromTheEnd) {
    // 100 KiB of lines: the window's first line is cut and skipped; nothing before it is read.
    std::string text;
    int count = 0;
    while (text.size() < 100 * 1024)
        text += R"({"n":)" + std::to_string(count++) + R"(,"pad":")" + std::string(200, 'x') + "\"}\n";
    testing::writeFile(log("big"), text);
    const auto entries = readLastEntries(log("big"), 1000);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back()["n"], count - 1);
    const std::size_t lineSize = text.find('\n') + 1;  // every line is about this long
    // The +2 allows for lines growing by up to two digits as n rises; with 217-byte lines this
    // expects at least 65536 / 219 - 1 = 298 entries.
    EXPECT_GE(entries.size(), 65536 / (lineSize + 2) - 1);
    for (const auto& entry : entries) {
        const std::string line = R"({"n":)" + std::to_string(entry["n"].get<int>());
        // The first match of this prefix is the entry's own line, or a line before it, so a
        // position inside the last 65536 bytes proves that the entry was read from the window.
        EXPECT_GE(text.find(line), text.size() - 65536) << "only the final 64 KiB are read";
    }
    // front n plus the entry count equals count only when the entries run without gaps up to the
    // last line.
    EXPECT_EQ(entries.front()["n"].get<int>() + static_cast<int>(entries.size()), count) << "contiguous, oldest first";

    // A limit below what the window holds keeps only the newest 120, still oldest first.
    const auto limited = readLastEntries(log("big"), 120);
    ASSERT_EQ(limited.size(), 120u);
    EXPECT_EQ(limited.front()["n"], count - 120);
    EXPECT_EQ(limited.back()["n"], count - 1);
}

// Arrays, bare strings, non-JSON text and blank lines are each skipped without ending the read,
// and a last line without a line feed still counts.
TEST_F(ActivityModel, ReadLastEntriesSkipsWhatIsNotAnObject) {
    const struct {
        std::string name;
        std::string content;
        std::vector<std::string> ids;
    } cases[] = {
        {"mixed", "{\"id\":\"a\"}\n[1]\nnot json\n\n\"text\"\n{\"id\":\"b\"}\n{\"id\":\"c\"}", {"a", "b", "c"}},
        // One line that is not UTF-8 hides only itself.
        {"bad-utf8", "{\"id\":\"a\"}\n{\"id\":\"\xff\"}\n{\"id\":\"é\"}\n", {"a", "é"}},
        {"empty", "", {}},
        {"blank-lines", "\n\n\n", {}},
    };
    // Every case is written to its own log name, so no case reads another's file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::writeFile(log(c.name), c.content);
        std::vector<std::string> ids;
        for (const auto& entry : readLastEntries(log(c.name), 120))
            ids.push_back(entry["id"].get<std::string>());
        EXPECT_EQ(ids, c.ids);
    }
    // A log that does not exist reads as no entries.
    EXPECT_TRUE(readLastEntries(log("missing"), 120).empty());
    // A FIFO where the log should be is unreadable at once, never a wait for a writer.
    ASSERT_EQ(::mkfifo(log("fifo").c_str(), 0600), 0);
    EXPECT_TRUE(readLastEntries(log("fifo"), 120).empty());
    // A folder where the log should be also reads as no entries.
    fs::create_directories(log("folder"));
    EXPECT_TRUE(readLastEntries(log("folder"), 120).empty());
}

TEST_F(ActivityModel, AWindowStartingInsideACharacterStillShowsTheRest) {
    // Each line holds a three-byte character; the window's first byte is the middle of one.
    std::string text;
    // Each € takes three bytes in UTF-8, so most byte offsets in a line fall inside a character.
    std::string line = R"({"id":"€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€"})";
    for (int i = 0; i < 2000; ++i)
        text += line + "\n";
    // Prefixing 0, 1 or 2 bytes moves the window's first byte to each of the three positions
    // within a character.
    for (std::size_t cut = 0; cut < 3; ++cut) {
        SCOPED_TRACE(cut);
        const std::string content = std::string(cut, 'x') + text;
        testing::writeFile(log("euro"), content);
        const auto entries = readLastEntries(log("euro"), 120);
        // The broken first line is dropped and the rest of the window still holds far more than
        // 120 whole lines.
        EXPECT_EQ(entries.size(), 120u);
    }
    // A window that starts right after a line feed keeps its first line whole.
    const std::string whole = R"({"id":"first"})";
    const std::string filler = R"({"id":"x"})";
    // 99 bytes and a line feed put `whole` at byte 100, exactly where the window begins once the
    // file is 100 + 65536 bytes long.
    std::string exact = std::string(99, 'y') + "\n" + whole + "\n";
    while (exact.size() < 100 + 65536)
        exact += filler + "\n";
    // Cuts the file one byte short and ends it with a line feed, so it is exactly 100 + 65536
    // bytes; a filler cut short there is not JSON and is skipped.
    exact.resize(100 + 65536 - 1);
    exact += "\n";
    testing::writeFile(log("exact"), exact);
    // A limit above anything the window can hold returns all of it, so the front is the window's
    // first line.
    const auto all = readLastEntries(log("exact"), 100000);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front()["id"], "first");
}

// The footer's time is local, whatever zone the machine runs in.
TEST_F(ActivityModel, TheLastRefreshIsTheLocalTime) {
    // The footer time expected for kNow in each zone: UTC, 8 hours behind in December, and 5 hours
    // 30 minutes ahead.
    const std::pair<const char*, const char*> zones[] = {
        {"UTC", "09:00:00"}, {"America/Los_Angeles", "01:00:00"}, {"Asia/Kolkata", "14:30:00"}};
    for (const auto& [zone, shown] : zones) {
        const testing::ScopedTimeZone local(zone);
        // ends_with pins the footer as the very last line of the text.
        EXPECT_TRUE(joined(model().build()).ends_with("\n  (last refresh " + std::string(shown) + ")\n")) << zone;
    }
}

// No log files and every daemon not loaded: the whole text is fixed, including the tail's
// no-activity note.
TEST_F(ActivityModel, NoLogsAndNothingLoaded) {
    const auto segments = model().build();
    EXPECT_EQ(joined(segments),
              "PROCESS STATUS\n"
              "  ● tvx-hook (Claude Code per-call)  idle (per-call — fires when Claude Code runs a tool)\n"
              "  ● TervixPolicyDaemon (policy long-poll)  not loaded\n"
              "  ● TervixFlowUploader (network flow ingest)  not loaded\n"
              "  ● TervixCoworkWatcher (cowork audit tail)  not loaded\n"
              "\n"
              "LIVE TAIL  (newest first · auto-refresh 2s)\n"
              "  (no activity yet — daemons are idle, or not yet triggered)\n"
              "\n"
              "  (last refresh 09:00:00)\n");
    const auto lines = linesOf(segments);
    ASSERT_EQ(lines.size(), 9u);  // the footer's own line break opens it
    // The section header is a single grey segment in the header font.
    EXPECT_EQ(lines[0], (std::vector<Segment>{{"PROCESS STATUS\n", FontRole::header, ColourRole::grey}}));
    // A status row is a bullet segment, the name in the status-label colour, then the state; the
    // bullet's colour carries the state, grey for the idle hook.
    EXPECT_EQ(lines[1][0], (Segment{"  ● ", FontRole::regular, ColourRole::grey}));
    EXPECT_EQ(lines[1][1].colour, ColourRole::statusLabel);
    EXPECT_EQ(lines[1][2].colour, ColourRole::grey);
    // Rows 2 to 4 are the three daemons, each not loaded and so red.
    for (int row = 2; row <= 4; ++row)
        EXPECT_EQ(lines[row][0].colour, ColourRole::red);
    EXPECT_EQ(lines[6][0].font, FontRole::header);
    EXPECT_EQ(lines[7][0].colour, ColourRole::grey);
}

// Running shows its pid and is green, loaded is yellow and not loaded is red; segment 2 holds the
// state text.
TEST_F(ActivityModel, StatusRows) {
    const auto segments = model({{"dev.tervix.policy-daemon", {"running", 4321}},
                                 {"dev.tervix.flow-uploader", {"loaded", 0}},
                                 {"dev.tervix.cowork-watcher", {"not loaded", 0}}})
                              .build();
    const auto lines = linesOf(segments);
    const struct {
        std::size_t line;
        std::string state;
        ColourRole colour;
    } rows[] = {
        {2, "running  pid 4321\n", ColourRole::green},
        {3, "loaded (xpcproxy — waiting)\n", ColourRole::yellow},
        {4, "not loaded\n", ColourRole::red},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(lines[row.line][0].colour, row.colour) << row.state;
        EXPECT_EQ(lines[row.line][2].text, row.state);
    }

    // The hook's row follows its log's age.
    const struct {
        std::optional<std::chrono::seconds> age;
        std::string state;
        ColourRole colour;
    } hooks[] = {
        {30s, "active (last call 30s ago)\n", ColourRole::green},
        {0s, "active (last call 0s ago)\n", ColourRole::green},
        {59s, "active (last call 59s ago)\n", ColourRole::green},
        {60s, std::string(kHookIdleText) + "\n", ColourRole::grey},
        {3600s, std::string(kHookIdleText) + "\n", ColourRole::grey},
    };
    // The hook's log is emptied and its times set to kNow minus the age: under 60 s the hook
    // counts as active and shows the age, from 60 s on it is idle and grey.
    for (const auto& hook : hooks) {
        SCOPED_TRACE(hook.state);
        testing::writeFile(log("hook"), "");
        const auto modified = kNow - *hook.age;
        const timespec times[2] = {{std::chrono::system_clock::to_time_t(modified), 0},
                                   {std::chrono::system_clock::to_time_t(modified), 0}};
        // Flags of 0 make utimensat take the access and modification times from `times`.
        ASSERT_EQ(::utimensat(AT_FDCWD, log("hook").c_str(), times, 0), 0);
        const auto hookRow = linesOf(model().build())[1];
        EXPECT_EQ(hookRow[0].colour, hook.colour);
        EXPECT_EQ(hookRow[2].text, hook.state);
    }
}

// The log is written newest first and each entry tests one formatting rule; the last entry has no
// ts and a string status.
TEST_F(ActivityModel, LiveTailLines) {
    const std::string host = "https://cp.example:8443";
    // A 50-character path is shown whole, while a 51-character one is cut to 47 characters
    // followed by "...".
    const std::string path50 = "/" + std::string(49, 'p');
    const std::string path51 = "/" + std::string(50, 'q');
    testing::writeFile(
        log("hook"),
        entryLine("2026-12-14T05:06:07.089Z", R"("method":"POST","url":")" + host +
                                                  R"(/api/v1/observe/steps/?x=1#f","status":201,"ms":12,"bytes":345)") +
            entryLine("2026-12-14T05:06:06.000Z", R"("method":"GET","url":")" + host + path50 + R"(","status":304)") +
            entryLine("2026-12-14T05:06:05.000Z", R"("method":"GET","url":")" + host + path51 + R"(","status":302)") +
            entryLine("2026-12-14T05:06:04.000Z", R"("url":"not a url","status":404,"ms":"7","bytes":1.5)") +
            entryLine("2026-12-14T05:06:03.000Z", R"("method":"POST","status":503,"ms":9,"summary":"3 events")") +
            entryLine("2026-12-14T05:06:02.000Z",
                      R"("method":"POST","status":0,"ms":20000,"bytes":0,"error":")" + std::string(60, 'e') + R"(")") +
            entryLine("2026-12-14T05:06:01.000Z", R"("method":"GET","status":200,"error":"","summary":"")") +
            R"({"method":"GET","status":"200"})" + "\n");
    const auto lines = linesOf(model().build());
    // Header (1), four status rows, blank, tail header: the tail starts at line 7. The log's
    // values sit between U+2068 and U+2069.
    const struct {
        std::string text;
        ColourRole status;
    } expected[] = {
        {"  [05:06:07] hook    \u2068POST\u2069 \u2068cp.example/api/v1/observe/steps/\u2069  201  12ms  345B\n",
         ColourRole::green},
        {"  [05:06:06] hook    \u2068GET\u2069 \u2068cp.example" + path50 + "\u2069  304  0ms  0B\n", ColourRole::grey},
        {"  [05:06:05] hook    \u2068GET\u2069 \u2068cp.example" + path51.substr(0, 47) + "...\u2069  302  0ms  0B\n",
         ColourRole::grey},
        {"  [05:06:04] hook    \u2068?\u2069 \u2068not a url\u2069  404  0ms  0B\n", ColourRole::red},
        {"  [05:06:03] hook    \u2068POST\u2069   503  9ms  \u20683 events\u2069\n", ColourRole::yellow},
        {"  [05:06:02] hook    \u2068POST\u2069   ERR  (\u2068" + std::string(50, 'e') + "\u2069)\n", ColourRole::red},
        {"  [05:06:01] hook    \u2068GET\u2069   200  0ms  0B\n", ColourRole::green},
        {"  [] hook    \u2068GET\u2069   0  0ms  0B\n", ColourRole::grey},
    };
    // The scheme, port, query and fragment leave the URL. A missing method shows as ?, and a
    // non-integer ms or bytes as 0. A summary takes the bytes' place, and an error shows ERR and
    // the error's first 50 characters in brackets. Status colours are green for 2xx, grey for 3xx
    // and for a non-number, red for 4xx and errors, and yellow for 5xx.
    ASSERT_GE(lines.size(), 7 + std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& line = lines[7 + i];
        EXPECT_EQ(joined(line), expected[i].text);
        ASSERT_GE(line.size(), 7u);
        // Segment 1 is the source's name, padded to eight characters, in the header font.
        EXPECT_EQ(line[1], (Segment{"hook    ", FontRole::header, ColourRole::hook}));
        EXPECT_EQ(line[2].colour, ColourRole::method);
        EXPECT_EQ(line[3].colour, ColourRole::path);
        // Segment 4 is the plain gap before the status figure.
        EXPECT_EQ(line[4], (Segment{"  ", FontRole::regular, ColourRole::none}));
        EXPECT_EQ(line[5].colour, expected[i].status) << expected[i].text;
        EXPECT_EQ(line[6].colour, ColourRole::grey);
    }
}

// Four logs of 200 entries each, at interleaved seconds; the tail must merge them newest first and
// keep 120.
TEST_F(ActivityModel, MergedTailIsTheNewest120WithTheHookFirstOnEqualTimes) {
    const std::string names[] = {"hook", "policy-daemon", "flow-uploader", "cowork-watcher"};
    for (std::size_t log = 0; log < 4; ++log) {
        std::string text;
        // Interleaved times: log k writes seconds k, k+4, k+8, ...
        for (int i = 0; i < 200; ++i)
            text += entryLine(tsAt(static_cast<int>(log) + 4 * i));
        // this-> is needed because the loop variable `log` hides the fixture's log function.
        testing::writeFile(this->log(names[log]), text);
    }
    // One entry in the flow log at the same moment as the hook's newest.
    testing::writeFile(log("flow-uploader"),
                       testing::readFile(log("flow-uploader")) + entryLine(tsAt(4 * 199), R"("method":"TIE")"));
    const auto lines = linesOf(model().build());
    std::vector<std::string> tail;
    for (std::size_t i = 7; i + 1 < lines.size(); ++i)
        tail.push_back(joined(lines[i]));
    ASSERT_EQ(tail.size(), 120u);
    // Newest first; ties keep the hook ahead.
    EXPECT_TRUE(tail[0].find("cowork ") != std::string::npos) << tail[0];
    for (std::size_t i = 0; i + 1 < tail.size(); ++i)
        EXPECT_GE(tail[i].substr(3, 8), tail[i + 1].substr(3, 8));
    // The first hook line is its entry at 796, and the flow entry tied with it must come right
    // after it.
    const auto hookAt =
        std::find_if(tail.begin(), tail.end(), [](const auto& l) { return l.find("hook ") != std::string::npos; });
    ASSERT_NE(hookAt, tail.end());
    EXPECT_NE((hookAt + 1)->find("TIE"), std::string::npos);
    const std::string oldestShown = tail.back().substr(3, 8);
    // 120 lines from second 799 down, the tie counted twice: every entry not shown is older.
    EXPECT_EQ(oldestShown, tsAt(4 * 199 + 3 - 119 + 1).substr(11, 8));
}

}  // namespace
}  // namespace activity_tab_model_test
}  // namespace tervix::app
