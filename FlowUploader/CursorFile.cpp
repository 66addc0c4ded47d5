#include "FlowUploader/CursorFile.h"

#include <utility>

#include "FlowUploader/LogParser.h"
#include "Platform/Json/Json.h"

namespace tervix::flowuploader {
namespace {

namespace json = platform::json;

// Keys of the records already delivered or shed; only this program reads the file.
constexpr std::string_view kPassedKeysField = "sent_or_shed";
constexpr std::string_view kAddedField = "add";
constexpr std::string_view kPrunedField = "prune";

// The keys of `list` into `keys`, a key whose stamp cannot be read taking the cursor's second.
void insertKeys(const json::Value* list, std::optional<platform::TimePoint> at, PassedKeys& keys) {
    if (list == nullptr || !at) return;
    for (const auto& key : *list) {
        if (!key.is_string()) continue;
        const auto& text = key.get_ref<const std::string&>();
        keys.insert(text, PassedKeys::secondOf(text, *at));
    }
}

// The snapshot's cursor and keys, then each journal line as the loop made the change: the
// cursor, the keys added, then the pruning that followed.
std::optional<std::string> replay(const SnapshotJournal::Contents& contents, PassedKeys& keys) {
    const auto object = json::parseObject(contents.snapshot);
    if (!object) return std::nullopt;
    auto cursor = json::getString(*object, "last_timestamp");
    if (!cursor) return std::nullopt;
    insertKeys(json::getArray(*object, std::string(kPassedKeysField)), LogParser::cursorTime(*cursor), keys);
    for (const auto& record : contents.records) {
        const auto line = json::parseObject(record);
        const auto lineCursor = line ? json::getString(*line, "last_timestamp") : std::nullopt;
        if (!lineCursor) continue;
        cursor = lineCursor;
        insertKeys(json::getArray(*line, std::string(kAddedField)), LogParser::cursorTime(*cursor), keys);
        if (const auto pruned = json::getString(*line, std::string(kPrunedField)))
            if (const auto at = LogParser::cursorTime(*pruned)) keys.prune(*at);
    }
    return cursor;
}

}  // namespace

CursorFile::CursorFile(std::string path) : files_(std::move(path), 0600, 0700) {}

std::optional<std::string> CursorFile::read(const std::string& path, PassedKeys& keys) {
    keys.clear();
    const auto contents = SnapshotJournal::read(path);
    return contents ? replay(*contents, keys) : std::nullopt;
}

std::optional<std::string> CursorFile::load(PassedKeys& keys) {
    keys.clear();
    saved_.reset();
    const auto contents = files_.load();
    if (!contents) return std::nullopt;
    auto cursor = replay(*contents, keys);
    if (!cursor) return std::nullopt;
    // Folded at once: the journal then holds only what this run adds.
    if (!contents->records.empty()) {
        writeSnapshot(*cursor, keys);
    } else {
        saved_ = cursor;
    }
    return cursor;
}

void CursorFile::save(const std::string& cursor, const PassedKeys& keys, const Change& change) {
    if (saved_ == cursor && change.added.empty() && !change.prunedAt) return;
    json::Value line = {{"last_timestamp", cursor}};
    if (!change.added.empty()) line[std::string(kAddedField)] = change.added;
    if (change.prunedAt) line[std::string(kPrunedField)] = LogParser::formatCursor(*change.prunedAt);
    // A line extends only a cursor on disk that reads back: behind a snapshot that does not,
    // it would be lost with the snapshot at the next start.
    const bool extendsSaved = saved_.has_value();
    saved_.reset();
    if (!extendsSaved || !files_.append(json::dumpCompactPlain(line)) || files_.outgrown()) {
        writeSnapshot(cursor, keys);
        return;
    }
    saved_ = cursor;
}

void CursorFile::writeSnapshot(const std::string& cursor, const PassedKeys& keys) {
    json::Value object = {{"last_timestamp", cursor}};
    if (!keys.items().empty()) {
        json::Value list = json::Value::array();
        for (const auto& item : keys.items())
            list.push_back(item.first);
        object[std::string(kPassedKeysField)] = std::move(list);
    }
    // After a failed write `saved_` stays empty, so the next save writes the whole cursor again.
    if (files_.writeSnapshot(json::dumpCompactPlain(object))) saved_ = cursor;
}

}  // namespace tervix::flowuploader
