/*
 * Checks the log store's time stamps, windowed and merged reads, the `log show` tool's output and
 * argument checks, which uid's folders and files count, and how a full file is moved aside. Test
 * stores are built either by writing formatted lines straight into a uid's file with
 * writeStoreFile or by Logger calls, then read back through readLogStore or the log tool run as a
 * child with the sandbox's environment. Tests that give files to other uids or switch users assert
 * that they run as root instead of skipping.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Fork.h"
#include "tests/support/StagedBuild.h"
#include "tests/support/TempDir.h"

namespace tervix::platform {
namespace {
using namespace std::chrono;

const std::string kLogTool = tervix::testing::binDir() + "/platform/log";
constexpr uid_t kUser = 65534;  // nobody

// Takes microseconds since the epoch; a negative count gives an instant before it, as the -1 case
// below shows.
TimePoint at(std::int64_t micros) {
    return TimePoint(duration_cast<TimePoint::duration>(microseconds(micros)));
}

// `uid`'s file in the store holding `text`, owned as its own writer would leave it.
void writeStoreFile(uid_t uid, const std::string& text) {
    // The folder comes first so the file's parent exists; the chown follows because a root test
    // would otherwise leave a root-owned file, and a uid's lines count only from files of that
    // uid.
    ASSERT_TRUE(prepareLogStoreFolder(uid));
    testing::writeFile(logStoreFile(uid), text);
    ASSERT_EQ(::chown(logStoreFile(uid).c_str(), uid, uid), 0);
}

// Process id 7 and category "filter" are fixed here, and the JSON expected from the log tool below
// relies on both.
LogEntry entry(TimePoint time, std::string message, LogLevel level = LogLevel::Default,
               std::string subsystem = "dev.tervix.setup.flowmonitor") {
    return {time, 7, level, std::move(subsystem), "filter", std::move(message)};
}

TEST(LogStoreTime, MicrosecondStampsAndOldMillisecondLinesBothRead) {
    const TimePoint t = at(1765707296042123);  // 2025-12-14T10:14:56.042123Z
    EXPECT_EQ(formatStoreTime(t), "2025-12-14T10:14:56.042123Z");
    EXPECT_EQ(parseStoreTime("2025-12-14T10:14:56.042123Z"), t);
    // A three-digit fraction is widened to microseconds: .042 reads as 042000.
    EXPECT_EQ(parseStoreTime("2025-12-14T10:14:56.042Z"), at(1765707296042000));
    EXPECT_EQ(formatStoreTime(at(-1)), "1969-12-31T23:59:59.999999Z");
    // Only three- and six-digit fractions parse; a missing fraction, four digits, a space for the
    // T, a non-digit or a sign are each rejected.
    for (const char* bad : {"", "2025-12-14T10:14:56Z", "2025-12-14T10:14:56.0421Z", "2025-12-14 10:14:56.042123Z",
                            "2025-12-14T10:14:56.04212xZ", "2025-12-14T10:14:56.-42123Z"}) {
        EXPECT_EQ(parseStoreTime(bad), std::nullopt) << bad;
    }
}

// A read from a time returns what a whole read filtered by that time does, whatever the file's
// size, its slightly out-of-order lines and its damaged lines.
TEST(LogStoreWindow, AReadFromATimeMatchesTheWholeStoreFiltered) {
    testing::Sandbox sandbox;
    std::string own;
    std::string other;
    const std::int64_t base = 1765700000000000;
    // Worked count: 60000 own lines, 60 torn lines (every 1000th), and 20000 other lines (every
    // third), so a whole read gives 60000 + 20000 = 80000 entries once torn and unfinished lines
    // are dropped.
    for (int i = 0; i < 60000; ++i) {
        // Every 97th line is stamped 3 ms late, as a writer preempted before its append.
        const std::int64_t micros = base + i * 1000LL + (i % 97 == 0 ? 3000 : 0);
        own += formatStoreLine(entry(at(micros), "line " + std::to_string(i)));
        if (i % 1000 == 0) own += "torn line without fields\n";
        if (i % 3 == 0)
            other += formatStoreLine(
                entry(at(micros + 1), "other " + std::to_string(i), LogLevel::Default, "dev.tervix.setup"));
    }
    writeStoreFile(0, own);
    // The last line has no newline, so it is unfinished and the 80000 below leaves it out.
    writeStoreFile(501, other + "2025-12-14T10:14:56.042123Z\t1\tDefault\ts\tc\tunfinished");

    const auto whole = readLogStore();
    ASSERT_EQ(whole.size(), 80000u);
    for (const std::int64_t since :
         {base - 1, base, base + 1, base + 30000000, base + 59999000, base + 59999001, base + 70000000}) {
        std::vector<std::string> expected;
        for (const auto& e : whole) {
            // The expected list keeps the whole read's order, so the windowed read must match
            // order as well as content.
            if (e.time >= at(since)) expected.push_back(e.message);
        }
        std::vector<std::string> got;
        for (const auto& e : readLogStore(at(since)))
            got.push_back(e.message);
        EXPECT_EQ(got, expected) << since;
    }
}

// Prepends the tool path and "show"; TZ is set so the child's reading of dates does not depend on
// the host's zone.
testing::ChildResult logShow(const testing::Sandbox& sandbox, std::vector<std::string> arguments,
                             const std::string& zone = "UTC") {
    arguments.insert(arguments.begin(), {kLogTool, "show"});
    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    options.env.push_back("TZ=" + zone);
    return testing::runChild(arguments, options);
}

// ndjson output, --info to let Info entries through, and a predicate on one subsystem.
const std::vector<std::string> kUploaderArguments{"--style", "ndjson", "--info", "--predicate",
                                                  R"(subsystem == "dev.tervix.setup.flowmonitor")"};

TEST(LogShow, PrintsTheSubsystemsEntriesFromTheStartInclusiveToTheMicrosecond) {
    testing::Sandbox sandbox;
    const std::int64_t start = 1765707296000000;  // 2025-12-14 10:14:56 UTC
    std::string lines;
    lines += formatStoreLine(entry(at(start - 1), "just before"));
    lines += formatStoreLine(entry(at(start), "at the start", LogLevel::Info));
    lines += formatStoreLine(entry(at(start + 1), "other subsystem", LogLevel::Default, "dev.tervix.setup"));
    lines += formatStoreLine(entry(at(start + 2), "debug", LogLevel::Debug));
    lines += formatStoreLine(entry(at(start + 3), "odd \xff\xfe name"));
    lines += formatStoreLine(entry(at(start + 4), "tab\t \"q\" back\\ \x01 \xc3\xa9\x7f"));
    // A hand-written line with a millisecond stamp, which readers still accept and print with six
    // digits.
    lines += "2025-12-14T10:14:57.500Z\t9\tError\tdev.tervix.setup.flowmonitor\tfilter\tmillisecond line\n";
    writeStoreFile(0, lines);

    auto arguments = kUploaderArguments;
    arguments.insert(arguments.end(), {"--start", "2025-12-14 10:14:56+0000"});
    const auto run = logShow(sandbox, arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Excluded: the line before the start, the other subsystem and the Debug entry; invalid bytes
    // become replacement characters, the tab, quote, backslash and control byte are escaped, and é
    // and DEL pass through.
    EXPECT_EQ(testing::lines(run.out),
              (std::vector<std::string>{
                  R"({"timestamp":"2025-12-14 10:14:56.000000+0000","eventMessage":"at the start",)"
                  R"("subsystem":"dev.tervix.setup.flowmonitor","category":"filter","processID":7})",
                  R"({"timestamp":"2025-12-14 10:14:56.000003+0000","eventMessage":"odd )"
                  "\xef\xbf\xbd\xef\xbf\xbd"
                  R"( name","subsystem":"dev.tervix.setup.flowmonitor","category":"filter","processID":7})",
                  R"({"timestamp":"2025-12-14 10:14:56.000004+0000","eventMessage":"tab\t \"q\" back\\ \u0001 )"
                  "\xc3\xa9\x7f"
                  R"(","subsystem":"dev.tervix.setup.flowmonitor","category":"filter","processID":7})",
                  R"({"timestamp":"2025-12-14 10:14:57.500000+0000","eventMessage":"millisecond line",)"
                  R"("subsystem":"dev.tervix.setup.flowmonitor","category":"filter","processID":9})",
              }));

    // Without --info the info entry stays out; another offset names the same instant.
    const auto noInfo =
        logShow(sandbox, {"--style", "ndjson", "--predicate", R"(subsystem=="dev.tervix.setup.flowmonitor")", "--start",
                          "2025-12-14 03:14:56-0700"});
    // 03:14:56-0700 is 10:14:56 UTC, the same start as above.
    ASSERT_EQ(noInfo.exitCode, 0) << noInfo.err;
    // Three lines: the four above less the Info entry.
    EXPECT_EQ(testing::lines(noInfo.out).size(), 3u);

    const auto later = logShow(sandbox, {"--predicate", R"(subsystem == "dev.tervix.setup.flowmonitor")", "--start",
                                         "2030-01-01 00:00:00+0000"});
    // A start past every entry is not an error: exit 0 with empty output.
    EXPECT_EQ(later.exitCode, 0);
    EXPECT_EQ(later.out, "");
}

TEST(LogShow, UnreadableArgumentsExitNonZeroWithAMessage) {
    testing::Sandbox sandbox;
    // A T separator, month 13, April 31, a word, a missing value, a predicate on another field, an
    // unquoted value, an unknown style and an unknown flag.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--start", "2025-12-14T10:14:56Z"},
             {"--start", "2025-13-14 10:14:56+0000"},
             {"--start", "2025-04-31 10:14:56+0000"},
             {"--start", "yesterday"},
             {"--start"},
             {"--predicate", "process == \"x\""},
             {"--predicate", "subsystem == x"},
             {"--style", "json"},
             {"--bogus"},
         }) {
        const auto run = logShow(sandbox, arguments);
        EXPECT_NE(run.exitCode, 0) << arguments.front();
        EXPECT_FALSE(run.err.empty()) << arguments.front();
        EXPECT_EQ(run.out, "");
    }
    // The tool with no subcommand also fails.
    EXPECT_NE(testing::runChild({kLogTool}).exitCode, 0);
}

using testing::asUser;

// The content filter runs as root, the uploader as the login user: a user reader sees root's
// entries and its own, merged in time order; a line in the filter's subsystem counts only from
// root's folder, so the user's own file cannot forge one.
TEST(LogShow, ARootWriterAndAUserWriterComeOutMergedForAUserReader) {
    ASSERT_EQ(::geteuid(), 0u) << "writing as two users needs root";
    testing::Sandbox sandbox;
    ::chmod(std::string(paths::parentOf(sandbox.root())).c_str(), 0755);
    ::chmod(sandbox.root().c_str(), 0755);
    setLogSink(nullptr);
    const Logger filter("dev.tervix.setup.flowmonitor", "filter");
    const Logger user("dev.tervix.setup", "uploader");
    // Keeps successive entries' stamps apart so the expected merge order is unambiguous.
    const auto pause = [] { ::usleep(2000); };
    filter.notice("root one");
    // Prepared as root, since the top folder is root's and 0755, so the user could not make its
    // own folder there.
    ASSERT_TRUE(prepareLogStoreFolder(kUser));
    pause();
    ASSERT_TRUE(asUser(kUser, [&] {
        user.notice("user two");
        // Written into the user's file under the filter's subsystem; the expected output below
        // leaves it out.
        filter.notice("user forged");
        return true;
    }));
    pause();
    filter.notice("root three");
    pause();
    ASSERT_TRUE(asUser(kUser, [&] {
        user.notice("user four");
        return true;
    }));

    const std::string outPath = sandbox.root() + "/out";
    // Opened as root before switching users, so the child gets it through dup2 whether or not the
    // user could create the file.
    const UniqueFd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::vector<std::string> env = sandbox.childEnvironment();
    env.push_back("TZ=UTC");
    // The user's reader runs from where that user can reach it, wherever the checkout lies.
    const testing::StagedBuild staged({"bin/platform/log"});
    ASSERT_TRUE(staged.staged());
    const std::string logTool = staged.path("bin/platform/log");
    ASSERT_TRUE(asUser(kUser, [&] {
        std::vector<char*> argv;
        std::vector<std::string> arguments{logTool, "show", "--style", "ndjson", "--info"};
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // Forked inside asUser so the child runs as kUser; _exit(127) is reached only if execve
        // fails.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out.get(), STDOUT_FILENO);
            ::execve(logTool.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        const auto status = testing::reapWithin(pid);
        // Succeeds only on a normal exit with status 0 within the bounded wait.
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }));
    std::vector<std::string> messages;
    for (const auto& line : testing::lines(testing::readFile(outPath))) {
        const size_t at = line.find("\"eventMessage\":\"");
        ASSERT_NE(at, std::string::npos) << line;
        // 16 is the length of "eventMessage":" ; the messages hold no quotes, so the next quote
        // ends each one.
        messages.push_back(line.substr(at + 16, line.find('"', at + 16) - at - 16));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"root one", "user two", "root three", "user four"}));
    EXPECT_TRUE(std::filesystem::exists(logStoreFile(0)));
    EXPECT_TRUE(std::filesystem::exists(logStoreFile(kUser)));
}

// Each uid's lines count only from a folder and file of that uid that nobody else can write,
// below a top folder of root's; the writers make the folders so and refuse anything else.
TEST(LogStore, EachUidsLinesCountOnlyFromItsOwnFolder) {
    ASSERT_EQ(::geteuid(), 0u) << "giving folders to other users needs root";
    testing::Sandbox sandbox;
    setLogSink(nullptr);
    const Logger logger("dev.tervix.setup", "store");
    logger.notice("root's");
    struct stat st {};
    // After one root write, both the top folder and root's own folder are root's and 0755.
    for (const std::string& folder : {logStoreDirectory(), std::string(paths::parentOf(logStoreFile(0)))}) {
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    }
    writeStoreFile(kUser, formatStoreLine(entry(at(1), "nobody's", LogLevel::Default, "dev.tervix.setup")));
    // Root's line and nobody's.
    ASSERT_EQ(readLogStore().size(), 2u);

    const std::string top = logStoreDirectory();
    const std::string userFolder(paths::parentOf(logStoreFile(kUser)));
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::function<void()> mend;
        size_t hidden;  // of the lines before, while it is spoilt (all when the top folder is)
        bool rootStillWrites;
    };
    const Case cases[] = {
        {"the user's folder open to all", [&] { ::chmod(userFolder.c_str(), 0777); },
         [&] { ::chmod(userFolder.c_str(), 0755); }, 1, true},
        {"the user's folder of another uid", [&] { (void)::chown(userFolder.c_str(), 0, 0); },
         [&] { (void)::chown(userFolder.c_str(), kUser, kUser); }, 1, true},
        {"the user's file of another uid", [&] { (void)::chown(logStoreFile(kUser).c_str(), 0, 0); },
         [&] { (void)::chown(logStoreFile(kUser).c_str(), kUser, kUser); }, 1, true},
        {"a file of the old one-file-per-uid form", [&] { testing::writeFile(top + "/0.log", "x\n"); },
         [&] { std::filesystem::remove(top + "/0.log"); }, 0, true},
        {"the top folder of another uid", [&] { (void)::chown(top.c_str(), kUser, kUser); },
         [&] { (void)::chown(top.c_str(), 0, 0); }, 0, false},
        {"the top folder open to all", [&] { ::chmod(top.c_str(), 01777); }, [&] { ::chmod(top.c_str(), 0755); }, 0,
         false},
    };
    // All cases share one store in sequence, so each mend must restore exactly what its spoil
    // changed, and each case's count includes lines written by the cases before it.
    for (const auto& c : cases) {
        const size_t before = readLogStore().size();
        c.spoil();
        // For example, with the user's folder open to all and N lines before, the read gives N -
        // 1; a spoilt top folder hides everything.
        EXPECT_EQ(readLogStore().size(), c.rootStillWrites ? before - c.hidden : 0u) << c.name;
        logger.notice("written while spoilt");
        c.mend();
        // The line written while spoilt counts afterwards only where root could still write; with
        // a spoilt top folder it never landed.
        EXPECT_EQ(readLogStore().size(), before + (c.rootStillWrites ? 1 : 0)) << c.name;
    }
}

// A file that has reached its limit is moved aside by the next line's writer, over the older
// one, so a uid's lines take at most two files; readers read both.
TEST(LogStore, AFullFileIsMovedAsideOverTheOlderOneAndBothAreRead) {
    testing::Sandbox sandbox;
    setLogSink(nullptr);
    const Logger logger("dev.tervix.setup", "store");
    // The running uid's own current file.
    const std::string file = logStoreFile(::geteuid());
    const std::string older = file + ".1";
    const auto messages = [] {
        std::vector<std::string> out;
        for (const auto& e : readLogStore())
            out.push_back(e.message);
        return out;
    };
    // Full at once, without writing 64 MiB: the rest of the file is a hole, which reads as NULs.
    const auto fill = [&] { ASSERT_EQ(::truncate(file.c_str(), kLogStoreFileLimit), 0); };
    const auto sizeOf = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    };

    logger.notice("first");
    fill();
    // The full file is moved to .1 and "second" starts a new file; the hole of NULs in the older
    // one yields no entries.
    logger.notice("second");
    EXPECT_EQ(messages(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(sizeOf(older), kLogStoreFileLimit);

    // Fills the file now holding "second", so "third" moves it over the older one and "first" is
    // gone.
    fill();
    logger.notice("third");
    logger.notice("fourth");
    EXPECT_EQ(messages(), (std::vector<std::string>{"second", "third", "fourth"}));
    EXPECT_EQ(sizeOf(older), kLogStoreFileLimit);
    // "third" and "fourth" fill only a small new file.
    EXPECT_LT(sizeOf(file), 4096);
}

}  // namespace
}  // namespace tervix::platform
