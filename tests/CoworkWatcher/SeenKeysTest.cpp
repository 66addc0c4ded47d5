#include "CoworkWatcher/SeenKeys.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoworkWatcher/CursorStore.h"
#include "tests/support/TempDir.h"

namespace tervix::coworkwatcher {
namespace seen_keys_test {
namespace {

using Json = platform::json::Value;

std::string key(int event) {
    return "e" + std::to_string(event) + ":user_message:";
}

std::vector<int> firstToLast(int count) {
    std::vector<int> order(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        order[static_cast<std::size_t>(i)] = i;
    return order;
}

// One pass over events in `order`, as the watcher reads lines: an event not seen is sent and
// its key added, and the keys are pruned after each line. `between` runs after each line.
std::vector<int> pass(SeenKeys& keys, const std::vector<int>& order,
                      const std::function<void(std::size_t)>& between = {}) {
    std::vector<int> sent;
    for (std::size_t line = 0; line < order.size(); ++line) {
        if (!keys.seen(key(order[line]))) {
            sent.push_back(order[line]);
            keys.add(key(order[line]));
        }
        keys.prune();
        if (between) between(line);
    }
    return sent;
}

// A transcript reported whole, then written anew and read again from its start: what goes
// again is only a line the rewrite gave a new key, however long the transcript is (the keys cut
// long ago are known by their hashes), also when the rewrite moved its last line to the top.
TEST(SeenKeys, AReReadSendsAgainOnlyLinesWithANewKey) {
    enum class Rewrite { inPlace, lastLineMovedUp, firstLineNewKey };
    const struct {
        int events;
        Rewrite rewrite;
        std::vector<int> sentAgain;
    } cases[] = {
        {8000, Rewrite::inPlace, {}},           {10500, Rewrite::inPlace, {}}, {12000, Rewrite::inPlace, {}},
        {12000, Rewrite::lastLineMovedUp, {}},  {31000, Rewrite::inPlace, {}}, {31000, Rewrite::firstLineNewKey, {-1}},
        {200000, Rewrite::lastLineMovedUp, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.events) + " rewrite " + std::to_string(static_cast<int>(c.rewrite)));
        SeenKeys keys(Json::object());
        ASSERT_EQ(pass(keys, firstToLast(c.events)).size(), static_cast<std::size_t>(c.events));
        keys.rereadFromStart();

        std::vector<int> order = firstToLast(c.events);
        if (c.rewrite == Rewrite::lastLineMovedUp) std::rotate(order.begin(), order.end() - 1, order.end());
        if (c.rewrite == Rewrite::firstLineNewKey) order.front() = -1;
        EXPECT_EQ(pass(keys, order), c.sentAgain);
        keys.endReread();
        EXPECT_LE(keys.size(), SeenKeys::kMaxKeys);
        EXPECT_EQ(keys.size() + keys.hashCount(), static_cast<std::size_t>(c.events) + c.sentAgain.size());
        // Read once more from the start, nothing goes again.
        keys.rereadFromStart();
        EXPECT_EQ(pass(keys, order), std::vector<int>());
    }
}

// The hashes a cursor holds are read as they were written, by this version or the next: the
// same function, 16 hex digits each, a cut's run together.
TEST(SeenKeys, HashesStoredInTheCursorAreKnown) {
    const Json entry = {{"seen_keys", Json::array()},
                        {"seen_key_hashes", {"fcd7c4409b1540aae00bb9bcad5c0be1", "not hex", "e00bb9bcad5c0be"}}};
    SeenKeys keys(entry);
    EXPECT_TRUE(keys.seen("u0:user_message:"));
    EXPECT_TRUE(keys.seen("u1:user_message:"));
    EXPECT_FALSE(keys.seen("u2:user_message:"));
    EXPECT_EQ(keys.hashCount(), 2u);
}

// A transcript past the cap: its hashes stay at most kMaxHashes, the oldest cut's going first,
// and the entry on disk holds what memory holds.
TEST(SeenKeys, PastTheCapTheOldestHashesGo) {
    constexpr int kChunk = 5001;
    constexpr int kHashed = static_cast<int>(SeenKeys::kMaxHashes / kChunk) * kChunk;
    // As a transcript of kHashed events and more leaves its entry: each cut's hashes, sorted.
    Json chunks = Json::array();
    for (int first = 0; first < kHashed; first += kChunk) {
        std::vector<std::uint64_t> hashes;
        for (int event = first; event < first + kChunk; ++event)
            hashes.push_back(SeenKeys::hashOf(key(event)));
        std::sort(hashes.begin(), hashes.end());
        std::string text;
        for (const std::uint64_t hash : hashes) {
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
            text += hex;
        }
        chunks.push_back(text);
    }
    Json entry = {{"seen_keys", Json::array()}, {"seen_key_hashes", chunks}};
    SeenKeys keys(entry);
    ASSERT_EQ(keys.hashCount(), static_cast<std::size_t>(kHashed));
    std::vector<int> next;
    for (int event = kHashed; event <= kHashed + static_cast<int>(SeenKeys::kMaxKeys); ++event)
        next.push_back(event);
    ASSERT_EQ(pass(keys, next).size(), next.size());
    EXPECT_LE(keys.hashCount(), SeenKeys::kMaxHashes);
    EXPECT_FALSE(keys.seen(key(kChunk - 1)));
    EXPECT_TRUE(keys.seen(key(kChunk)));
    EXPECT_TRUE(keys.seen(key(kHashed)));
    keys.store(entry);
    EXPECT_EQ(entry["seen_key_hashes"].size(), chunks.size());
    SeenKeys reloaded(entry);
    EXPECT_EQ(reloaded.hashCount(), keys.hashCount());
    EXPECT_FALSE(reloaded.seen(key(0)));
    EXPECT_TRUE(reloaded.seen(key(kHashed)));
}

// A re-read that stops and starts again (a restart, a save every so often) keeps the keys still
// ahead of it in the cursor, and the store's journal holds the entry as it is in memory, also
// when the transcript is written anew again before the re-read reached its end.
TEST(SeenKeys, AReReadKeepsItsKeysAheadAcrossSavesAndRestarts) {
    const testing::TempDir dir;
    const std::string path = dir / "cowork-cursor.json";
    const std::string t = "/p/t.jsonl";
    auto store = std::make_unique<CursorStore>(path);
    Json map = {{t, Json::object()}};
    ASSERT_TRUE(store->saveAll(map));
    // Stored into the entry as it stands, only the lists' ends change, yet the entry holds what a
    // whole store writes, and so does the cursor on disk.
    const auto save = [&](SeenKeys& keys) {
        keys.store(map[t]);
        Json whole = Json::object();
        SeenKeys(keys).store(whole);
        for (const char* list : {"seen_keys", "seen_keys_ahead", "seen_key_hashes"})
            ASSERT_EQ(map[t].contains(list) ? map[t][list] : Json(), whole.contains(list) ? whole[list] : Json())
                << list;
        ASSERT_TRUE(store->save(map, t));
        ASSERT_TRUE(CursorStore::read(path) == map) << "the cursor on disk differs from the one in memory";
    };

    const std::vector<int> order = firstToLast(12000);
    SeenKeys first(map[t]);
    (void)pass(first, order);
    save(first);

    // Written anew; the re-read saves every 700 lines and stops halfway.
    first.rereadFromStart();
    save(first);
    std::vector<int> again = pass(first, std::vector<int>(order.begin(), order.begin() + 6000), [&](std::size_t line) {
        if (line % 700 == 0) save(first);
    });
    save(first);
    ASSERT_TRUE(map[t].contains("seen_keys_ahead"));

    // Written anew again before it reached the end, then read whole by a new process.
    first.rereadFromStart();
    save(first);
    store = std::make_unique<CursorStore>(path);
    map = store->load();
    SeenKeys restarted(map[t]);
    const std::vector<int> more = pass(restarted, order, [&](std::size_t line) {
        if (line % 700 == 0) save(restarted);
    });
    restarted.endReread();
    save(restarted);
    EXPECT_FALSE(map[t].contains("seen_keys_ahead"));
    again.insert(again.end(), more.begin(), more.end());
    EXPECT_EQ(again, std::vector<int>());
}

}  // namespace
}  // namespace seen_keys_test
}  // namespace tervix::coworkwatcher
