#include "CoworkWatcher/CursorStore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>

#include "Platform/FileSystem/FileSystem.h"
#include "tests/support/TempDir.h"

namespace tervix::coworkwatcher {
namespace cursor_store_test {
namespace {

using Json = platform::json::Value;

Json keysFrom(int first, int last) {
    Json keys = Json::array();
    for (int i = first; i <= last; ++i)
        keys.push_back("k" + std::to_string(i));
    return keys;
}

ino_t inodeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string lastLineOf(const std::string& text) {
    const std::size_t end = text.rfind('\n');
    const std::size_t begin = text.rfind('\n', end - 1);
    return text.substr(begin + 1, end - begin - 1);
}

class CursorStoreTest : public ::testing::Test {
protected:
    std::string journal() const { return testing::readFile(CursorStore::journalPathOf(path_)); }

    const testing::TempDir dir_;
    const std::string path_ = dir_ / "cowork-cursor.json";
};

// Each save appends one line holding only what changed in one entry, naming it by its path the
// first time in the journal and by its number after; the snapshot stays as it is, and the two
// read back as the map.
TEST_F(CursorStoreTest, ASaveAppendsOnlyWhatChangedAndTheFilesReadBackAsTheMap) {
    Json map = {{"/p/a.jsonl",
                 {{"offset", 10}, {"run_id", "run-1"}, {"_last_user_message", "hi"}, {"seen_keys", keysFrom(0, 9)}}},
                {"/p/b.jsonl", {{"offset", 5}, {"run_id", nullptr}}}};
    CursorStore store(path_);
    ASSERT_TRUE(store.saveAll(map));
    EXPECT_EQ(testing::readFile(path_), platform::json::dumpCompactPlain(map));
    const ino_t snapshot = inodeOf(path_);

    const std::string a = "/p/a.jsonl";
    const struct {
        const char* what;
        std::function<void()> change;
        std::string line;  // the journal line it appends; none when nothing changed
    } steps[] = {
        {"offset and two keys",
         [&] {
             map[a]["offset"] = 20;
             map[a]["seen_keys"].push_back("k10");
             map[a]["seen_keys"].push_back("k11");
         },
         R"({"append":{"seen_keys":["k10","k11"]},"id":0,"path":"/p/a.jsonl","set":{"offset":20}})"},
        {"nothing", [] {}, ""},
        {"the oldest keys cut", [&] { map[a]["seen_keys"] = keysFrom(8, 13); },
         R"({"append":{"seen_keys":["k12","k13"]},"id":0,"keep":{"seen_keys":6}})"},
        {"every saved key cut", [&] { map[a]["seen_keys"] = keysFrom(20, 21); },
         R"({"id":0,"set":{"seen_keys":["k20","k21"]}})"},
        {"a list filled anew that ends alike",
         [&] {
             map[a]["seen_keys"] = Json{"k5", "k20", "k21"};
         },
         R"({"id":0,"set":{"seen_keys":["k5","k20","k21"]}})"},
        {"a member gone, another set",
         [&] {
             map[a].erase("_last_user_message");
             map[a]["run_completed"] = true;
         },
         R"({"id":0,"set":{"run_completed":true},"unset":["_last_user_message"]})"},
        {"an entry dropped", [&] { map.erase("/p/b.jsonl"); }, R"({"drop":true,"id":1,"path":"/p/b.jsonl"})"},
        {"an entry added",
         [&] {
             map["/p/c.jsonl"] = {{"offset", 0}};
         },
         R"({"id":2,"path":"/p/c.jsonl","set":{"offset":0}})"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string before = journal();
        step.change();
        for (const char* path : {"/p/a.jsonl", "/p/b.jsonl", "/p/c.jsonl"})
            ASSERT_TRUE(store.save(map, path));
        if (step.line.empty()) {
            EXPECT_EQ(journal(), before);
        } else {
            EXPECT_EQ(journal().size(), before.size() + step.line.size() + 1);
            EXPECT_EQ(lastLineOf(journal()), step.line);
        }
        EXPECT_EQ(CursorStore::read(path_), map);
        EXPECT_EQ(inodeOf(path_), snapshot);
    }

    // A start folds the journal into a new snapshot and goes on from there, in a journal that
    // names each entry's path afresh.
    CursorStore restarted(path_);
    EXPECT_EQ(restarted.load(), map);
    EXPECT_NE(inodeOf(path_), snapshot);
    EXPECT_EQ(testing::readFile(path_), platform::json::dumpCompactPlain(map));
    EXPECT_EQ(journal().find('\n'), journal().size() - 1);  // its first line alone
    map[a]["offset"] = 30;
    ASSERT_TRUE(restarted.save(map, a));
    EXPECT_EQ(CursorStore::read(path_), map);
}

// What a crash can leave: a line cut short, or a journal that a new snapshot already holds
// (the process ended between writing the snapshot and starting its journal).
TEST_F(CursorStoreTest, ALineCutShortAndAJournalOfAnotherSnapshotArePassedOver) {
    const Json first = {{"/p/a.jsonl", {{"offset", 10}}}};
    Json map = first;
    CursorStore store(path_);
    ASSERT_TRUE(store.saveAll(map));
    map["/p/a.jsonl"]["offset"] = 20;
    ASSERT_TRUE(store.save(map, "/p/a.jsonl"));
    const std::string written = journal();
    ASSERT_TRUE(platform::fs::appendWhole(CursorStore::journalPathOf(path_), R"({"path":"/p/a.jsonl","set":{"offs)"));
    EXPECT_EQ(CursorStore::read(path_), map);

    const Json later = {{"/p/a.jsonl", {{"offset", 40}}}, {"/p/b.jsonl", {{"offset", 1}}}};
    ASSERT_TRUE(store.saveAll(later));
    testing::writeFile(CursorStore::journalPathOf(path_), written);
    EXPECT_EQ(CursorStore::read(path_), later);
    EXPECT_EQ(CursorStore(path_).load(), later);
}

// A journal written before entries were numbered names the path on each line: it still reads,
// and a start folds it into the snapshot.
TEST_F(CursorStoreTest, AJournalWithThePathOnEachLineStillReads) {
    Json map = {{"/p/a.jsonl", {{"offset", 10}, {"seen_keys", Json{"k1"}}}}};
    CursorStore store(path_);
    ASSERT_TRUE(store.saveAll(map));
    ASSERT_TRUE(platform::fs::appendWhole(CursorStore::journalPathOf(path_),
                                          R"({"append":{"seen_keys":["k2"]},"path":"/p/a.jsonl","set":{"offset":20}})"
                                          "\n"
                                          R"({"path":"/p/b.jsonl","set":{"offset":5}})"
                                          "\n"));
    map["/p/a.jsonl"]["offset"] = 20;
    map["/p/a.jsonl"]["seen_keys"].push_back("k2");
    map["/p/b.jsonl"] = {{"offset", 5}};
    EXPECT_EQ(CursorStore::read(path_), map);
    EXPECT_EQ(CursorStore(path_).load(), map);
}

// A snapshot that does not read back (cut short) is written whole at the first save: a journal
// line behind it would be lost with it.
TEST_F(CursorStoreTest, ASnapshotThatDoesNotReadBackIsWrittenWholeAtTheFirstSave) {
    testing::writeFile(path_, R"({"/p/a.jsonl":{"offs)");
    CursorStore store(path_);
    EXPECT_EQ(store.load(), Json::object());
    const Json map = {{"/p/a.jsonl", {{"offset", 10}}}};
    ASSERT_TRUE(store.save(map, "/p/a.jsonl"));
    EXPECT_EQ(CursorStore::read(path_), map);
}

// The snapshot is written anew once the journal is larger than it, so every byte of the journal
// is written at most once more, whatever the number of entries.
TEST_F(CursorStoreTest, TheJournalIsFoldedIntoTheSnapshotOnceItOutgrowsIt) {
    Json map = {{"/p/a.jsonl", {{"offset", 0}, {"seen_keys", Json::array()}}}};
    CursorStore store(path_);
    ASSERT_TRUE(store.saveAll(map));
    const ino_t snapshot = inodeOf(path_);
    int saves = 0;
    while (inodeOf(path_) == snapshot && saves < 10000) {
        map["/p/a.jsonl"]["offset"] = ++saves;
        map["/p/a.jsonl"]["seen_keys"].push_back(std::string(100, 'k') + std::to_string(saves));
        ASSERT_TRUE(store.save(map, "/p/a.jsonl"));
    }
    // Each save appends about 150 bytes: the fold comes past the journal's least size.
    EXPECT_GT(saves, static_cast<int>(CursorStore::kMinJournalBytes / 200));
    EXPECT_LT(saves, static_cast<int>(CursorStore::kMinJournalBytes / 100));
    EXPECT_EQ(CursorStore::read(path_), map);
    EXPECT_EQ(journal().find('\n'), journal().size() - 1);
}

}  // namespace
}  // namespace cursor_store_test
}  // namespace tervix::coworkwatcher
