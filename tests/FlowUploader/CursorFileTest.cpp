// The cursor on disk: written only when it changes, and then as a journal line of the change.
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"

#include "tests/FlowUploader/RunnerFixture.h"

namespace tervix::flowuploader::test {
namespace {

std::string linesAt(int second, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "2026-12-15 12:00:%02d.%06d-0700", second, i);
        out += logLine(stamp);
    }
    return out;
}

// The names in one folder written to since the last look: made, written, closed after writing,
// renamed into place, changed in mode or removed. Whatever the bytes and the clock say, a write
// is seen.
class FolderWrites {
public:
    explicit FolderWrites(const std::string& folder) : watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(::inotify_add_watch(watch_.get(), folder.c_str(),
                                      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE),
                  0);
    }
    std::vector<std::string> take() {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(watch_.get(), buffer, sizeof buffer)) > 0;) {
            for (const char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                names.emplace_back(event->len > 0 ? event->name : "");
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    platform::UniqueFd watch_;
};

// A pass that finds nothing new writes neither the snapshot nor the journal: not while the same
// lines are read again, and not at an idle move that lands where the cursor already is (the
// wall clock is held still for that). An idle move to a later second writes its one line.
TEST_F(RunnerTest, Cursor_APassWithNothingNewWritesNothing) {
    writeProfile(plane_.baseUrl());
    testing::writeFile(cursorFile(), R"({"last_timestamp":"2026-12-15 19:00:00+0000"})");
    runner().start(false);
    setLogOutput(linesAt(1, 100));
    runner().runPass();
    ASSERT_EQ(flowBodies().size(), 1u);
    ASSERT_EQ(runner().cursor(), "2026-12-15 19:00:02+0000");
    FolderWrites writes(sandbox_.home() + "/.tervix");
    const std::string journal = cursorFile() + ".journal";
    const auto journalLines = testing::lines(testing::readFile(journal)).size();

    for (int pass = 0; pass < 5; ++pass) {
        runner().runPass();
        EXPECT_EQ(writes.take(), std::vector<std::string>{}) << "pass " << pass;
    }
    // 35 s after the delivery: the idle move to the read's second.
    runner().runPass();
    runner().runPass();
    EXPECT_EQ(runner().cursor(), "2026-12-15 19:00:45+0000");
    EXPECT_NE(writes.take(), std::vector<std::string>{});
    EXPECT_EQ(testing::lines(testing::readFile(journal)).size(), journalLines + 1);

    for (int pass = 0; pass < 8; ++pass) {
        wall_.step(-5s);
        runner().runPass();
        EXPECT_EQ(writes.take(), std::vector<std::string>{}) << "held pass " << pass;
    }
    EXPECT_EQ(runner().cursor(), "2026-12-15 19:00:45+0000");
    EXPECT_EQ(flowBodies().size(), 1u);
}

TEST_F(RunnerTest, Cursor_IsWrittenOnlyWhenItChangesAndThenOnlyTheChange) {
    writeProfile(plane_.baseUrl());
    // A cursor as older versions wrote it, with a key.
    const std::string key =
        "2026-12-15 12:00:00.500000-0700\x1f"
        "old\x1f\x1f\x1f\x1f\x1f\x1f\x1f\x1f";
    testing::writeFile(cursorFile(), json::Value{{"last_timestamp", "2026-12-15 19:00:00+0000"},
                                                 {"sent_or_shed", json::Value::array({key})}}
                                         .dump());
    runner().start(false);
    const std::string journal = cursorFile() + ".journal";
    const std::string snapshot = testing::readFile(cursorFile());

    setLogOutput(linesAt(1, 100) + linesAt(2, 100) + linesAt(3, 100));
    for (int pass = 0; pass < 3; ++pass)
        runner().runPass();
    ASSERT_EQ(flowBodies().size(), 3u);
    // Three journal lines of a hundred keys each; the snapshot as it was.
    EXPECT_EQ(testing::readFile(cursorFile()), snapshot);
    EXPECT_EQ(testing::lines(testing::readFile(journal)).size(), 4u);
    const json::Value stored = storedCursor();
    EXPECT_EQ(stored["last_timestamp"], "2026-12-15 19:00:04+0000");
    EXPECT_EQ(stored["sent_or_shed"].size(), 301u);

    // Passes that change nothing write nothing.
    const std::string before = testing::readFile(journal);
    for (int pass = 0; pass < 4; ++pass)
        runner().runPass();
    EXPECT_EQ(testing::readFile(journal), before);

    // A restart reads the journal (a torn last line never counted), folds it into the snapshot
    // and sends none of the lines again.
    testing::writeFile(journal, before + R"({"last_timestamp":"2026-12-15 20:00:00+0000")");
    runner_.reset();
    runner().start(false);
    EXPECT_EQ(runner().cursor(), "2026-12-15 19:00:04+0000");
    EXPECT_EQ(json::parse(testing::readFile(cursorFile())).value_or(json::Value())["sent_or_shed"].size(), 301u);
    EXPECT_EQ(testing::lines(testing::readFile(journal)).size(), 1u);
    clock_.advance(40s);
    runner().runPass();
    EXPECT_EQ(flowBodies().size(), 3u);
    EXPECT_TRUE(storedCursor()["sent_or_shed"] == stored["sent_or_shed"]);
}

// A journal that names another snapshot (the process ended between a new snapshot and its
// journal) is older than the snapshot and is passed over.
TEST_F(RunnerTest, Cursor_AJournalOfAnotherSnapshotIsPassedOver) {
    testing::writeFile(cursorFile(), R"({"last_timestamp":"2026-12-15 19:00:00+0000"})");
    testing::writeFile(cursorFile() + ".journal", R"({"snapshot":{"inode":1,"mtime_ns":0,"size":1}})"
                                                  "\n"
                                                  R"({"last_timestamp":"2026-12-15 21:00:00+0000"})"
                                                  "\n");
    runner().start(false);
    EXPECT_EQ(runner().cursor(), "2026-12-15 19:00:00+0000");
}

// A cursor file that does not read back (cut short, or holding no cursor) is written whole at
// the first save: journal lines behind it would be lost with it at every start.
TEST_F(RunnerTest, Cursor_AFileThatDoesNotReadBackIsWrittenWholeAtTheFirstSave) {
    writeProfile(plane_.baseUrl());
    for (const std::string stored : {R"({"last_timestamp":"2026-12-15 19:0)", R"({"sent_or_shed":[]})"}) {
        SCOPED_TRACE(stored);
        testing::writeFile(cursorFile(), stored);
        std::filesystem::remove(cursorFile() + ".journal");
        runner_.reset();
        runner().start(false);
        setLogOutput(linesAt(1, 10));
        clock_.advance(31s);
        runner().runPass();
        const std::string saved = runner().cursor();
        clock_.advance(60s);
        runner_.reset();
        runner().start(false);
        EXPECT_EQ(runner().cursor(), saved);
    }
}

}  // namespace
}  // namespace tervix::flowuploader::test
