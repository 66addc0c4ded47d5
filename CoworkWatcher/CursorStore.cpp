#include "CoworkWatcher/CursorStore.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "Platform/FileSystem/FileStamp.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/Paths.h"

namespace tervix::coworkwatcher {
namespace {

namespace json = platform::json;
using json::Value;

bool isList(const Value& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const Value& v) { return v.is_string(); });
}

bool isMapOfObjects(const Value& map) {
    return map.is_object() && std::all_of(map.begin(), map.end(), [](const Value& v) { return v.is_object(); });
}

// The snapshot as its journal names it: a new snapshot is a new file, so its inode differs.
Value identityOf(const platform::fs::FileStamp& stamp) {
    return {
        {"inode", static_cast<std::int64_t>(stamp.inode)}, {"size", stamp.size}, {"mtime_ns", stamp.mtimeNanoseconds}};
}

// One journal line onto the map: members set, members removed, items appended to lists and
// their oldest cut to the list's saved length, or the whole entry dropped.
void apply(Value& map, const Value& record) {
    const auto path = json::getString(record, "path");
    if (!path) return;
    if (json::getBool(record, "drop").value_or(false)) {
        map.erase(*path);
        return;
    }
    Value& entry = map[*path];
    if (!entry.is_object()) entry = Value::object();
    if (const Value* set = json::getObject(record, "set")) {
        for (const auto& [key, value] : set->items())
            entry[key] = value;
    }
    if (const Value* unset = json::getArray(record, "unset")) {
        for (const Value& key : *unset)
            if (key.is_string()) entry.erase(key.get<std::string>());
    }
    if (const Value* append = json::getObject(record, "append")) {
        for (const auto& [key, items] : append->items()) {
            Value& list = entry[key];
            if (!list.is_array()) list = Value::array();
            if (items.is_array()) list.insert(list.end(), items.begin(), items.end());
        }
    }
    if (const Value* keep = json::getObject(record, "keep")) {
        for (const auto& [key, count] : keep->items()) {
            Value& list = entry[key];
            const auto kept = json::asInt(count);
            if (list.is_array() && kept && *kept >= 0 && list.size() > static_cast<std::size_t>(*kept))
                list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - *kept));
        }
    }
}

struct OnDisk {
    Value map = Value::object();
    std::optional<platform::fs::FileStamp> snapshot;  // a snapshot that could be read
    bool journalExtendsIt = false;                    // the journal names that snapshot
    bool journalHasRecords = false;                   // and holds lines past its first
    std::int64_t journalBytes = 0;
};

OnDisk readFiles(const std::string& snapshotPath, const std::string& journalPath) {
    OnDisk out;
    const platform::UniqueFd fd = platform::fs::openRegularFile(snapshotPath, platform::fs::Links::refuse);
    const auto stamp = fd ? platform::fs::fileStamp(fd.get()) : std::nullopt;
    if (!stamp) return out;
    const auto text = platform::fs::readAt(fd.get(), 0, static_cast<std::size_t>(stamp->size));
    auto map = text ? json::parseObject(*text) : std::nullopt;
    if (!map || !isMapOfObjects(*map)) return out;
    out.map = std::move(*map);
    out.snapshot = stamp;

    const auto journal = platform::fs::readFile(journalPath, platform::fs::Links::refuse);
    if (!journal) return out;
    std::string_view rest = *journal;
    const std::size_t headerEnd = rest.find('\n');
    if (headerEnd == std::string_view::npos) return out;
    const auto header = json::parseObject(rest.substr(0, headerEnd));
    if (!header || !header->contains("snapshot") || (*header)["snapshot"] != identityOf(*stamp)) return out;
    out.journalExtendsIt = true;
    out.journalBytes = static_cast<std::int64_t>(journal->size());
    rest.remove_prefix(headerEnd + 1);
    out.journalHasRecords = !rest.empty();
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // A line without its "\n" was being written when the process ended: it never counted.
        if (end == std::string_view::npos) break;
        if (const auto record = json::parseObject(rest.substr(0, end))) apply(out.map, *record);
        rest.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace

CursorStore::CursorStore(std::string snapshotPath)
    : snapshotPath_(std::move(snapshotPath)), journalPath_(journalPathOf(snapshotPath_)) {}

std::string CursorStore::journalPathOf(const std::string& snapshotPath) {
    return snapshotPath + ".journal";
}

CursorStore::Map CursorStore::read(const std::string& snapshotPath) {
    return readFiles(snapshotPath, journalPathOf(snapshotPath)).map;
}

CursorStore::Map CursorStore::load() {
    OnDisk disk = readFiles(snapshotPath_, journalPath_);
    saved_.clear();
    for (const auto& [path, entry] : disk.map.items())
        saved_[path] = savedForm(entry);
    snapshotBytes_ = disk.snapshot ? disk.snapshot->size : 0;
    journalBytes_ = disk.journalBytes;
    if (!disk.snapshot) {
        journalReady_ = false;  // the first save writes the whole map
    } else if (disk.journalHasRecords) {
        (void)saveAll(disk.map);
    } else {
        journalReady_ = disk.journalExtendsIt || startJournal();
    }
    return std::move(disk.map);
}

bool CursorStore::save(const Map& map, const std::string& transcript) {
    const Value* entry = json::member(map, transcript);
    if (entry != nullptr && !entry->is_object()) entry = nullptr;
    const auto saved = saved_.find(transcript);
    Value record;
    if (entry == nullptr) {
        if (saved == saved_.end()) return true;
        record = {{"drop", true}};
    } else {
        record = changes(saved == saved_.end() ? nullptr : &saved->second, *entry);
        if (record.empty()) return true;
    }
    if (!journalReady_) return saveAll(map);
    record["path"] = transcript;
    const std::string line = json::dumpCompactPlain(record) + "\n";
    if (!platform::fs::appendWhole(journalPath_, line, 0600)) {
        // Part of the line may have landed: the next save starts a new journal behind a snapshot.
        journalReady_ = false;
        return false;
    }
    journalBytes_ += static_cast<std::int64_t>(line.size());
    if (entry != nullptr) {
        saved_[transcript] = savedForm(*entry);
    } else {
        saved_.erase(saved);
    }
    // Folded once it is larger than the snapshot: each byte of the journal is then written at
    // most once more, whatever the number of transcripts the snapshot holds.
    if (journalBytes_ > std::max(snapshotBytes_, kMinJournalBytes)) (void)saveAll(map);
    return true;
}

bool CursorStore::saveAll(const Map& map) {
    (void)platform::fs::makeDirectories(std::string(platform::paths::parentOf(snapshotPath_)));
    const std::string text = json::dumpCompactPlain(map);
    // Renamed over the old file, never removed first: an exit in between would lose every
    // offset. 0600 because it holds the user's last prompt per transcript.
    if (!platform::fs::replaceFile(snapshotPath_, text, 0600)) {
        journalReady_ = false;
        return false;
    }
    snapshotBytes_ = static_cast<std::int64_t>(text.size());
    saved_.clear();
    for (const auto& [path, entry] : map.items())
        saved_[path] = savedForm(entry);
    // Without a journal that names it, the next save writes the whole map again.
    journalReady_ = startJournal();
    return true;
}

bool CursorStore::startJournal() {
    const auto stamp = platform::fs::fileStamp(snapshotPath_);
    if (!stamp) return false;
    const std::string header = json::dumpCompactPlain(Value{{"snapshot", identityOf(*stamp)}}) + "\n";
    if (!platform::fs::replaceFile(journalPath_, header, 0600)) return false;
    journalBytes_ = static_cast<std::int64_t>(header.size());
    return true;
}

CursorStore::Saved CursorStore::savedForm(const Value& entry) {
    Saved out;
    for (const auto& [key, value] : entry.items()) {
        if (isList(value)) {
            out.lists[key] = {value.size(), value.empty() ? std::string() : value.back().get<std::string>()};
        } else {
            out.members[key] = value;
        }
    }
    return out;
}

// What a journal line must hold to turn `saved` into `entry`: the members that differ, those
// gone, and of each list the items added since with, when older ones were cut, its length.
Value CursorStore::changes(const Saved* saved, const Value& entry) {
    Value set = Value::object();
    Value unset = Value::array();
    Value append = Value::object();
    Value keep = Value::object();
    const auto savedList = [saved](const std::string& key) -> const List* {
        if (saved == nullptr) return nullptr;
        const auto found = saved->lists.find(key);
        return found == saved->lists.end() ? nullptr : &found->second;
    };
    for (const auto& [key, value] : entry.items()) {
        if (const List* list = savedList(key); list != nullptr && isList(value)) {
            // Items are appended and cut from the front: those after the last item saved are
            // new. When it was cut away too (thousands between two saves), or more items lie
            // before it than were saved (a list filled anew that ends alike), the list goes whole.
            std::size_t from = list->count == 0 ? 0 : value.size();
            while (from > 0 && value[from - 1].get_ref<const std::string&>() != list->last)
                --from;
            if ((from == 0 && list->count > 0) || from > list->count) {
                set[key] = value;
                continue;
            }
            const std::size_t added = value.size() - from;
            if (added > 0) append[key] = Value(value.begin() + static_cast<std::ptrdiff_t>(from), value.end());
            if (list->count + added != value.size()) keep[key] = value.size();
            continue;
        }
        const Value* before = saved != nullptr ? json::member(saved->members, key) : nullptr;
        if (before == nullptr || *before != value) set[key] = value;
    }
    if (saved != nullptr) {
        for (const auto& [key, value] : saved->members.items())
            if (!entry.contains(key)) unset.push_back(key);
        for (const auto& [key, list] : saved->lists)
            if (!entry.contains(key)) unset.push_back(key);
    }
    Value record = Value::object();
    if (!set.empty()) record["set"] = std::move(set);
    if (!unset.empty()) record["unset"] = std::move(unset);
    if (!append.empty()) record["append"] = std::move(append);
    if (!keep.empty()) record["keep"] = std::move(keep);
    return record;
}

}  // namespace tervix::coworkwatcher
