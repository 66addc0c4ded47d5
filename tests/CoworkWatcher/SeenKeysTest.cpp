#include "CoworkWatcher/SeenKeys.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <set>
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

// The events whose keys an entry holds.
std::set<int> covered(const SeenKeys& keys) {
    Json entry = Json::object();
    keys.store(entry);
    std::set<int> out;
    for (const char* list : {"seen_keys", "seen_keys_ahead"})
        if (entry.contains(list))
            for (const Json& k : entry[list])
                out.insert(std::stoi(k.get<std::string>().substr(1)));
    return out;
}

// A transcript reported whole, then written anew and read again from its start: what goes
// again is exactly what no key covered when it was written anew, however long it is, and also
// when the rewrite moved its last line to the top.
TEST(SeenKeys, AReReadSendsAgainOnlyWhatNoKeyCovered) {
    const struct {
        int events;
        bool lastLineMovedUp;
        std::size_t sentAgain;
    } cases[] = {
        {8000, false, 0}, {10500, false, 5001}, {12000, false, 5001}, {12000, true, 5001}, {31000, false, 25005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.events) + (c.lastLineMovedUp ? " last line moved up" : ""));
        SeenKeys keys(Json::object());
        ASSERT_EQ(pass(keys, firstToLast(c.events)).size(), static_cast<std::size_t>(c.events));
        const std::set<int> held = covered(keys);
        keys.rereadFromStart();

        std::vector<int> order = firstToLast(c.events);
        if (c.lastLineMovedUp) std::rotate(order.begin(), order.end() - 1, order.end());
        const std::vector<int> again = pass(keys, order);
        keys.endReread();
        EXPECT_EQ(again.size(), c.sentAgain);
        for (int event : again)
            ASSERT_FALSE(held.contains(event)) << event << " was covered";
        EXPECT_LE(keys.size(), SeenKeys::kMaxKeys);
        // Read once more from the start, nothing but the uncovered start goes again.
        keys.rereadFromStart();
        EXPECT_EQ(pass(keys, order).size(), c.sentAgain);
    }
}

// A re-read that stops and starts again (a restart, a save every so often) keeps the keys still
// ahead of it in the cursor, and the store's journal holds the entry as it is in memory, also
// when the transcript is written anew again before the re-read reached its end.
TEST(SeenKeys, AReReadKeepsItsKeysAheadAcrossSavesAndRestarts) {
    const testing::TempDir dir;
    const std::string path = dir / "cowork-cursor.json";
    const std::string t = "/p/t.jsonl";
    CursorStore store(path);
    Json map = {{t, Json::object()}};
    ASSERT_TRUE(store.saveAll(map));
    const auto save = [&](const SeenKeys& keys) {
        keys.store(map[t]);
        ASSERT_TRUE(store.save(map, t));
        ASSERT_TRUE(CursorStore::read(path) == map) << "the cursor on disk differs from the one in memory";
    };

    const std::vector<int> order = firstToLast(12000);
    SeenKeys first(map[t]);
    (void)pass(first, order);
    save(first);
    const std::set<int> held = covered(first);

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
    SeenKeys restarted(CursorStore(path).load()[t]);
    const std::vector<int> more = pass(restarted, order, [&](std::size_t line) {
        if (line % 700 == 0) save(restarted);
    });
    restarted.endReread();
    save(restarted);
    EXPECT_FALSE(map[t].contains("seen_keys_ahead"));
    again.insert(again.end(), more.begin(), more.end());
    for (int event : again)
        ASSERT_FALSE(held.contains(event)) << event << " was covered";
}

}  // namespace
}  // namespace seen_keys_test
}  // namespace tervix::coworkwatcher
