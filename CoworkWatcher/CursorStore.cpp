#include "CoworkWatcher/CursorStore.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tervix::coworkwatcher {
namespace {

namespace json = platform::json;
using json::Value;

// A list the journal appends to: an array ending in a string. Only its last item is looked at,
// since an entry is saved after each line reported and its key list holds thousands.
bool isList(const Value& value) {
    return value.is_array() && (value.empty() || value.back().is_string());
}

bool isMapOfObjects(const Value& map) {
    return map.is_object() && std::all_of(map.begin(), map.end(), [](const Value& v) { return v.is_object(); });
}

// The transcript a journal line is about: its path, given in full on the first line about it,
// which also gives the number the later ones name it by.
std::optional<std::string> pathOf(const Value& record, std::unordered_map<std::int64_t, std::string>& paths) {
    const auto id = json::getInt(record, "id");
    if (auto path = json::getString(record, "path")) {
        if (id) paths[*id] = *path;
        return path;
    }
    const auto known = id ? paths.find(*id) : paths.end();
    if (known == paths.end()) return std::nullopt;
    return known->second;
}

// One journal line onto the map: members set, members removed, items appended to lists and
// their oldest cut to the list's saved length, or the whole entry dropped.
void apply(Value& map, const Value& record, std::unordered_map<std::int64_t, std::string>& paths) {
    const auto path = pathOf(record, paths);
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

// The map the files hold: the snapshot with each journal line applied; none when the snapshot
// is not an object whose every value is an object.
std::optional<Value> mapOf(const SnapshotJournal::Contents& contents) {
    auto map = json::parseObject(contents.snapshot);
    if (!map || !isMapOfObjects(*map)) return std::nullopt;
    std::unordered_map<std::int64_t, std::string> paths;
    for (const auto& line : contents.records)
        if (const auto record = json::parseObject(line)) apply(*map, *record, paths);
    return map;
}

}  // namespace

// 0600 because it holds the user's last prompt per transcript.
CursorStore::CursorStore(std::string snapshotPath) : files_(std::move(snapshotPath), 0600, 0777) {}

std::string CursorStore::journalPathOf(const std::string& snapshotPath) {
    return SnapshotJournal::journalPathOf(snapshotPath);
}

CursorStore::Map CursorStore::read(const std::string& snapshotPath) {
    const auto contents = SnapshotJournal::read(snapshotPath);
    auto map = contents ? mapOf(*contents) : std::nullopt;
    return map ? std::move(*map) : Value::object();
}

CursorStore::Map CursorStore::load() {
    const auto contents = files_.load();
    auto map = contents ? mapOf(*contents) : std::nullopt;
    saved_.clear();
    journalIds_.clear();
    wholeNext_ = !map;
    if (!map) return Value::object();
    for (const auto& [path, entry] : map->items())
        saved_[path] = savedForm(entry);
    if (!contents->records.empty()) (void)saveAll(*map);
    return std::move(*map);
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
    const auto id = journalIds_.find(transcript);
    const auto number = id != journalIds_.end() ? id->second : static_cast<std::int64_t>(journalIds_.size());
    if (id == journalIds_.end()) record["path"] = transcript;
    record["id"] = number;
    if (wholeNext_ || !files_.append(json::dumpCompactPlain(record))) return saveAll(map);
    if (id == journalIds_.end()) journalIds_.emplace(transcript, number);
    if (entry != nullptr) {
        saved_[transcript] = savedForm(*entry);
    } else {
        saved_.erase(saved);
    }
    if (files_.outgrown()) (void)saveAll(map);
    return true;
}

bool CursorStore::saveAll(const Map& map) {
    journalIds_.clear();
    wholeNext_ = !files_.writeSnapshot(json::dumpCompactPlain(map));
    if (wholeNext_) return false;
    saved_.clear();
    for (const auto& [path, entry] : map.items())
        saved_[path] = savedForm(entry);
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
            while (from > 0 &&
                   !(value[from - 1].is_string() && value[from - 1].get_ref<const std::string&>() == list->last))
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
