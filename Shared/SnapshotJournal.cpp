/*
 * Keeps a state file and its line journal in step on disk. readFiles reads the snapshot, takes its
 * stamp, and accepts the journal only when its first line equals the header built from that stamp.
 * load then allows appends only for a matching empty journal, or after startJournal writes a fresh
 * one. writeSnapshot replaces the snapshot and restarts the journal, and the byte counts kept
 * along the way feed outgrown.
 */
#include "Shared/SnapshotJournal.h"

#include <algorithm>
#include <utility>

#include "Platform/FileSystem/FileStamp.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"

namespace tervix {
namespace {

namespace json = platform::json;

// The snapshot as its journal names it: a new snapshot is a new file, so its inode differs.
std::string header(const platform::fs::FileStamp& stamp) {
    // readFiles compares this header as text, so it must come out the same each time it is built,
    // or every journal is passed over.
    const json::Value identity = {
        {"inode", static_cast<std::int64_t>(stamp.inode)}, {"size", stamp.size}, {"mtime_ns", stamp.mtimeNanoseconds}};
    return json::dumpCompactPlain(json::Value{{"snapshot", identity}});
}

struct OnDisk {
    std::optional<SnapshotJournal::Contents> contents;
    std::int64_t snapshotBytes = 0;
    std::int64_t journalBytes = 0;
    bool journalExtendsIt = false;
    bool journalHasTail = false;  // a last line without its line feed
};

OnDisk readFiles(const std::string& snapshotPath, const std::string& journalPath) {
    OnDisk out;
    // The stamp comes from the descriptor the text is read through, so the header checked below
    // names the very file whose bytes were read.
    const platform::UniqueFd fd = platform::fs::openRegularFile(snapshotPath, platform::fs::Links::refuse);
    const auto stamp = fd ? platform::fs::fileStamp(fd.get()) : std::nullopt;
    if (!stamp) return out;
    auto text = platform::fs::readAt(fd.get(), 0, static_cast<std::size_t>(stamp->size));
    if (!text) return out;
    out.contents = SnapshotJournal::Contents{std::move(*text), {}};
    out.snapshotBytes = stamp->size;

    const auto journal = platform::fs::readFile(journalPath, platform::fs::Links::refuse);
    // A missing journal reads as empty, finds no line feed, and so leaves journalExtendsIt false.
    std::string_view rest = journal ? std::string_view(*journal) : std::string_view();
    const std::size_t headerEnd = rest.find('\n');
    if (headerEnd == std::string_view::npos || rest.substr(0, headerEnd) != header(*stamp)) return out;
    out.journalExtendsIt = true;
    // The whole file is counted, header and any unterminated tail included, because outgrown
    // weighs the journal as it lies on disk.
    out.journalBytes = static_cast<std::int64_t>(rest.size());
    rest.remove_prefix(headerEnd + 1);
    // Only lines ended by a line feed become records; bytes after the last one stay in rest.
    for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        out.contents->records.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    out.journalHasTail = !rest.empty();
    return out;
}

}  // namespace

SnapshotJournal::SnapshotJournal(std::string snapshotPath, mode_t mode, mode_t folderMode)
    : snapshotPath_(std::move(snapshotPath)),
      journalPath_(journalPathOf(snapshotPath_)),
      mode_(mode),
      folderMode_(folderMode) {}

std::string SnapshotJournal::journalPathOf(const std::string& snapshotPath) {
    return snapshotPath + ".journal";
}

std::optional<SnapshotJournal::Contents> SnapshotJournal::read(const std::string& snapshotPath) {
    return readFiles(snapshotPath, journalPathOf(snapshotPath)).contents;
}

std::optional<SnapshotJournal::Contents> SnapshotJournal::load() {
    OnDisk disk = readFiles(snapshotPath_, journalPath_);
    // Cleared first so that an unreadable snapshot leaves appends refused.
    ready_ = false;
    if (!disk.contents) return std::nullopt;
    snapshotBytes_ = disk.snapshotBytes;
    journalBytes_ = disk.journalBytes;
    if (!disk.journalExtendsIt) {
        ready_ = startJournal();
    } else {
        // A torn last line keeps appends off too: a new line appended after it would be joined
        // onto the torn bytes.
        ready_ = disk.contents->records.empty() && !disk.journalHasTail;
    }
    return std::move(disk.contents);
}

bool SnapshotJournal::writeSnapshot(std::string_view text) {
    (void)platform::fs::makeDirectories(std::string(platform::paths::parentOf(snapshotPath_)), folderMode_);
    // Renamed over the old file, never removed first: an exit in between would lose the state.
    if (!platform::fs::replaceFile(snapshotPath_, text, mode_)) {
        ready_ = false;
        return false;
    }
    snapshotBytes_ = static_cast<std::int64_t>(text.size());
    // Without a journal that names it, the next save writes the snapshot again.
    ready_ = startJournal();
    return true;
}

bool SnapshotJournal::append(std::string_view record) {
    if (!ready_) return false;
    std::string line(record);
    line += '\n';
    if (!platform::fs::appendWhole(journalPath_, line, mode_)) {
        // Part of the line may have landed: the next save starts a new journal behind a snapshot.
        ready_ = false;
        return false;
    }
    journalBytes_ += static_cast<std::int64_t>(line.size());
    return true;
}

bool SnapshotJournal::outgrown() const {
    // A 100 KiB snapshot with a 300 KiB journal is weighed against max(100 KiB, 256 KiB) = 256
    // KiB, so it is outgrown; beside a 1 MiB snapshot the journal is kept until it passes 1 MiB.
    return journalBytes_ > std::max(snapshotBytes_, kMinJournalBytes);
}

bool SnapshotJournal::startJournal() {
    // Stamped by path once the snapshot is in place, so the header names the file just written.
    const auto stamp = platform::fs::fileStamp(snapshotPath_);
    if (!stamp) return false;
    const std::string first = header(*stamp) + "\n";
    if (!platform::fs::replaceFile(journalPath_, first, mode_)) return false;
    journalBytes_ = static_cast<std::int64_t>(first.size());
    return true;
}

}  // namespace tervix
