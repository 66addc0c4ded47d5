#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileSystem/FileSystem.h"  // mode_t

namespace tervix {

// A state file written whole now and then (the snapshot) and beside it a journal of the
// changes made since, one line each ("<snapshot>.journal"). A save then costs what changed, not
// what the state holds. What a line means is the caller's; this keeps the two files in step.
//
// The journal's first line names the snapshot it extends (inode, size, modification time): a
// journal naming another one is older than the snapshot and is passed over, and a last line
// without its line feed (a crash mid-write) never counted.
class SnapshotJournal {
public:
    // A journal shorter than this is never folded into the snapshot.
    static constexpr std::int64_t kMinJournalBytes = std::int64_t{256} << 10;

    // The files are made with `mode`, and a missing folder for them with `folderMode`.
    SnapshotJournal(std::string snapshotPath, mode_t mode, mode_t folderMode);

    [[nodiscard]] static std::string journalPathOf(const std::string& snapshotPath);

    struct Contents {
        std::string snapshot;
        std::vector<std::string> records;  // the journal's lines after its first, oldest first
    };
    // What is on disk, read only; nothing when the snapshot cannot be read.
    [[nodiscard]] static std::optional<Contents> read(const std::string& snapshotPath);
    // The same, taken as what is saved. Appends are ready afterwards
    // only when the journal extends the snapshot and holds no line yet: a caller that found
    // records writes a new snapshot, which folds them in.
    [[nodiscard]] std::optional<Contents> load();
    // The snapshot, renamed over the old one, and an empty journal naming it.
    [[nodiscard]] bool writeSnapshot(std::string_view text);
    // One line (without its line feed). False when the journal is not ready or the append
    // failed: the caller then writes a snapshot.
    [[nodiscard]] bool append(std::string_view record);
    // The journal is larger than the snapshot (and than the minimum): folding it now writes
    // each of its bytes at most once more.
    [[nodiscard]] bool outgrown() const;

    [[nodiscard]] const std::string& journalPath() const { return journalPath_; }

private:
    [[nodiscard]] bool startJournal();

    std::string snapshotPath_;
    std::string journalPath_;
    mode_t mode_;
    mode_t folderMode_;
    std::int64_t snapshotBytes_ = 0;
    std::int64_t journalBytes_ = 0;
    bool ready_ = false;
};

}  // namespace tervix
