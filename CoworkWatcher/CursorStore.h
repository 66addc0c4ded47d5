#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "Platform/Json/Json.h"
#include "Shared/SnapshotJournal.h"

namespace tervix::coworkwatcher {

// The watcher's cursor map on disk: the snapshot, one compact JSON object of every transcript's
// entry (~/.tervix/cowork-cursor.json), and beside it a journal of the entries saved since, one
// line for each save of one entry holding only what changed in it (of a list of keys, the keys
// added) and the entry's path, or, once the journal has named it, its number. A save's cost
// follows the transcript being read, not how many transcripts the map holds; the snapshot is
// written anew once the journal has outgrown it, and at a start that finds a journal. The two
// files are kept in step by SnapshotJournal; a line that fails to parse is passed over.
class CursorStore {
public:
    using Map = platform::json::Value;

    static constexpr std::int64_t kMinJournalBytes = SnapshotJournal::kMinJournalBytes;

    explicit CursorStore(std::string snapshotPath);

    // The map on disk, the snapshot with its journal applied; an empty map when the snapshot is
    // missing, unreadable, or not an object whose every value is an object.
    [[nodiscard]] static Map read(const std::string& snapshotPath);
    [[nodiscard]] static std::string journalPathOf(const std::string& snapshotPath);

    // read(), taken as what is saved; a journal found is folded into a new snapshot.
    [[nodiscard]] Map load();
    // Writes what changed in the entry of `transcript` since it was last saved, or its removal
    // when `map` holds none. True when saved or when nothing changed.
    [[nodiscard]] bool save(const Map& map, const std::string& transcript);
    // Writes the whole map as the snapshot, with an empty journal.
    [[nodiscard]] bool saveAll(const Map& map);

private:
    // An entry as last saved: its members, but of each list of strings (`seen_keys`,
    // `recorded_llm_ids`, `seen_key_hashes`: appended to and cut from the front) only its length
    // and last item, which is all a save needs to write only the items added since.
    struct List {
        std::size_t count = 0;
        std::string last;
    };
    struct Saved {
        platform::json::Value members = platform::json::Value::object();
        std::unordered_map<std::string, List> lists;
    };
    [[nodiscard]] static Saved savedForm(const platform::json::Value& entry);
    [[nodiscard]] static platform::json::Value changes(const Saved* saved, const platform::json::Value& entry);

    SnapshotJournal files_;
    std::unordered_map<std::string, Saved> saved_;
    // Each transcript's number in the journal: the first line about it there gives its path with
    // the number, the later ones only the number, so a save after each line stays small.
    std::unordered_map<std::string, std::int64_t> journalIds_;
    // The files hold no map that reads back: a journal line would be lost with the snapshot.
    bool wholeNext_ = true;
};

}  // namespace tervix::coworkwatcher
