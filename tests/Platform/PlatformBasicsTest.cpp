/*
 * Checks small platform helpers one by one: ISO 8601 formatting, SHA-256 hex digests, moving
 * system paths below a sandbox root, atomic file replacement, log format rendering and the on-disk
 * log store, and regular expressions with time limits and resumable searches. Sandbox points paths
 * and the log store at a private root for each test. TempDir supplies a real directory wherever
 * the code must touch the file system.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Regex/Regex.h"
#include "Platform/TLS/Crypto.h"
#include "Platform/Text/LowerCase.h"
#include "Platform/Time/Iso8601.h"
#include "tests/support/TempDir.h"

namespace tervix::platform {
namespace {
using namespace std::chrono;
using testing::Sandbox;
using testing::TempDir;

TEST(Iso8601, MillisecondsAreTruncatedAndAlwaysThreeDigits) {
    const TimePoint t = system_clock::from_time_t(1765700000);
    EXPECT_EQ(iso8601::withMilliseconds(t), "2025-12-14T08:13:20.000Z");
    // 42999 µs is 42.999 ms, cut to 042 and not rounded to 043; the whole second alone still
    // prints as .000.
    EXPECT_EQ(iso8601::withMilliseconds(t + microseconds(42999)), "2025-12-14T08:13:20.042Z");
    // The seconds form drops the 999 ms entirely.
    EXPECT_EQ(iso8601::withSeconds(t + milliseconds(999)), "2025-12-14T08:13:20Z");
    EXPECT_EQ(iso8601::date(t), "2025-12-14");
}

// The empty message and FIPS 180-2's examples: keychain item names and transcript fingerprints
// kept on disk are these digests.
TEST(Crypto, Sha256HexMatchesTheStandardsExamples) {
    EXPECT_EQ(crypto::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crypto::sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Paths, SystemPathsMoveBelowTheSandboxRoot) {
    Sandbox sandbox;
    EXPECT_EQ(paths::hostPath("/private/tmp/dev.tervix.setup/x.json"), sandbox.root() + "/tmp/dev.tervix.setup/x.json");
    EXPECT_EQ(paths::hostPath("/Library/Keychains/System.keychain"),
              sandbox.root() + "/Library/Keychains/System.keychain");
    // /private/tmpfoo does not start with the /private/tmp component, so the whole path moves
    // under the root unchanged.
    EXPECT_EQ(paths::hostPath("/private/tmpfoo"), sandbox.root() + "/private/tmpfoo");
    EXPECT_EQ(paths::homeDirectory(), sandbox.home());
    // An empty root turns the move off, but /private/tmp still maps to /tmp.
    paths::setSandboxRoot("");
    EXPECT_EQ(paths::hostPath("/private/tmp/a"), "/tmp/a");
    EXPECT_EQ(paths::join("/a//", "/b"), "/a/b");
}

TEST(FileSystem, ReplaceLeavesNoTemporaryFileAndSetsTheMode) {
    TempDir dir;
    const std::string target = dir / "state.json";
    ASSERT_TRUE(fs::replaceFile(target, "one", 0644));
    // Replacing a second time must overwrite the existing file.
    ASSERT_TRUE(fs::replaceFile(target, "two", 0644));
    EXPECT_EQ(fs::readFile(target), "two");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file-type bits, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto listing = fs::listDirectory(dir.path());
    ASSERT_TRUE(listing);
    // A single entry shows that no temporary file remains beside the target.
    EXPECT_EQ(listing->size(), 1u);
}

TEST(Log, FormatsRenderLikeTheSystemLogger) {
    const LogArg args[] = {LogArg("host"), LogArg(3L), LogArg(true), LogArg("secret"), LogArg(7)};
    // Arguments marked public print as they are, a plain %s prints as <private> while a plain %d
    // still prints, a bool format prints true, and %% gives one percent sign.
    EXPECT_EQ(renderLogFormat("h=%{public}s n=%{public}ld b=%{bool,public}d p=%s d=%d 100%%", args),
              "h=host n=3 b=true p=<private> d=7 100%");
    // Newline and tab become their backslash escapes, and other control bytes become \x with two
    // hex digits.
    EXPECT_EQ(escapeLogMessage("a\nb\tc\x01"), "a\\nb\\tc\\x01");
}

TEST(Log, StoreKeepsOneEntryPerLineAcrossReads) {
    Sandbox sandbox;
    setLogSink(nullptr);
    Logger logger("dev.tervix.setup", "hook");
    logger.error("hook: %{public}s", "two\nlines");
    logger.notice("plain");
    // The message containing a newline comes back whole as one entry, followed by the second
    // entry.
    auto entries = readLogStore();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "hook: two\nlines");
    EXPECT_EQ(entries[0].level, LogLevel::Error);
    EXPECT_EQ(entries[1].category, "hook");
    EXPECT_EQ(entries[1].pid, ::getpid());
}

TEST(Regex, TimeLimitIsReportedAndCaseFlagWorks) {
    // The second argument makes the match case-insensitive, so "RM -RF" matches.
    auto ci = Regex::compile("rm\\s+-rf", true);
    ASSERT_TRUE(ci);
    EXPECT_EQ(ci->find("sudo RM -RF /"), MatchResult::Match);
    EXPECT_EQ(ci->find("ls"), MatchResult::NoMatch);
    EXPECT_FALSE(Regex::compile("("));

    auto slow = Regex::compile("(a+)+$");
    ASSERT_TRUE(slow);
    // Nested quantifiers against 40 a's and a "!" backtrack far past the 5 ms limit.
    EXPECT_EQ(slow->find(std::string(40, 'a') + "!", std::chrono::milliseconds(5)), MatchResult::TimedOut);

    // The limit is processor time, however the engine spends it: here each of 200,000 start
    // positions scans the rest of the text without saving a single backtracking state.
    auto scanning = Regex::compile("a(?>[^!]*)b");
    ASSERT_TRUE(scanning);
    // No limit is passed, so the default limit must also stop this scan.
    EXPECT_EQ(scanning->find(std::string(200000, 'a')), MatchResult::TimedOut);

    auto digits = Regex::compile("\\d+");
    // Each run of digits becomes one "#", and count reports two replacements.
    auto replaced = digits->replaceAll("a1b22c", "#");
    EXPECT_EQ(replaced.text, "a#b#c");
    EXPECT_EQ(replaced.count, 2);
    EXPECT_EQ(text::lowercased("ÄBC"), "äbc");
}

TEST(Regex, SearchesResumeAndReportPositionsAndGroups) {
    auto head = Regex::compile("git\\s+push\\s+(--force)?", true);
    ASSERT_TRUE(head);
    const RegexSubject subject("git push a\nGIT  push --force b");
    RegexSearch search(*head, subject);
    ASSERT_EQ(search.findNext(), MatchResult::Match);
    EXPECT_EQ(search.start(), 0);
    // \s+ takes the space after "push", so "git push " ends at 9; the optional group did not take
    // part.
    EXPECT_EQ(search.end(), 9);
    EXPECT_FALSE(search.participated(1));
    ASSERT_EQ(search.findNext(), MatchResult::Match);
    // The second match starts after the 11 characters "git push a\n".
    EXPECT_EQ(search.start(), 11);
    EXPECT_TRUE(search.participated(1));
    EXPECT_EQ(search.findNext(), MatchResult::NoMatch);
    // After a failed search there is no match, and end reports -1.
    EXPECT_EQ(search.end(), -1);
    // findFrom(1) searches forward from position 1, so it skips the first match and lands on 11.
    ASSERT_EQ(search.findFrom(1), MatchResult::Match);
    EXPECT_EQ(search.start(), 11);
    // matchAt only matches at exactly the given position.
    EXPECT_EQ(search.matchAt(1), MatchResult::NoMatch);
    ASSERT_EQ(search.matchAt(11), MatchResult::Match);
    // "GIT  push --force" is 17 characters long, so the match starting at 11 ends at 28.
    EXPECT_EQ(search.end(), 28);
}

}  // namespace
}  // namespace tervix::platform
