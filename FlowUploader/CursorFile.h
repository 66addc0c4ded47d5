#pragma once

#include <optional>
#include <string>
#include <vector>

#include "FlowUploader/PassedKeys.h"
#include "Shared/SnapshotJournal.h"

namespace tervix::flowuploader {

// The uploader's cursor on disk. The snapshot, "network-monitor-cursor.json", is the compact
// object older versions wrote and read: `last_timestamp` and the passed keys under
// `sent_or_shed`. Beside it a journal holds one line per save with only what changed: the
// cursor, the keys added and, when keys were pruned, the point they were pruned at. A save
// costs what it adds, not the 10,000 keys the cursor may hold, and nothing when nothing changed.
class CursorFile {
public:
    explicit CursorFile(std::string path);

    // The stored cursor text and its keys, read only, as `load` finds them.
    [[nodiscard]] static std::optional<std::string> read(const std::string& path, PassedKeys& keys);
    // The stored cursor text as found (the caller judges its form), with the keys it carries
    // put into `keys`; nothing, and no keys, when there is no readable object with a string
    // `last_timestamp`. A journal found is folded into a new snapshot.
    [[nodiscard]] std::optional<std::string> load(PassedKeys& keys);

    // What changed since the last save: the cursor now, the keys added (already in `keys`) and
    // the point `keys` was pruned at after they were added, when any went.
    struct Change {
        std::vector<std::string> added;
        std::optional<platform::TimePoint> prunedAt;
    };
    // Writes the change as a journal line, or the whole cursor as a new snapshot when the files
    // hold no cursor that reads back, or the journal cannot take it or has outgrown the
    // snapshot. Failures are silent: the loop goes on with the cursor in memory.
    void save(const std::string& cursor, const PassedKeys& keys, const Change& change);

    // The whole cursor as a new snapshot, with an empty journal.
    void writeSnapshot(const std::string& cursor, const PassedKeys& keys);

private:
    SnapshotJournal files_;
    std::optional<std::string> saved_;  // the cursor as the files hold it; none when they hold none
};

}  // namespace tervix::flowuploader
