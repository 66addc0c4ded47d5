#include "CoworkWatcher/GoneTranscripts.h"

#include <algorithm>
#include <utility>

namespace tervix::coworkwatcher {

namespace json = platform::json;

namespace {

const std::string kMissingFor = "missing_for";
// What entries held before the absence was counted: a wall-clock stamp of its start.
const std::string kMissingSince = "missing_since";

std::chrono::seconds savedCount(const json::Value& entry) {
    return std::chrono::seconds(std::max<std::int64_t>(json::getInt(entry, kMissingFor).value_or(0), 0));
}

}  // namespace

GoneTranscripts::GoneTranscripts(SteadyNow now) : now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

GoneTranscripts::Change GoneTranscripts::found(const std::string& path, json::Value& entry, bool present) {
    if (present) {
        absences_.erase(path);
        const bool marked = entry.erase(kMissingFor) + entry.erase(kMissingSince) > 0;
        return marked ? Change::entry : Change::none;
    }
    const SteadyTime now = now_();
    const auto known = absences_.find(path);
    if (known == absences_.end()) {
        // The first poll of this process to find it gone counts on from what earlier ones saved;
        // the time in between, when nothing looked, is not counted.
        const auto counted = savedCount(entry);
        if (counted >= kForgetAfter) return Change::drop;
        absences_.emplace(path, Absence{now, counted});
        if (entry.contains(kMissingFor) && !entry.contains(kMissingSince)) return Change::none;
        entry.erase(kMissingSince);
        entry[kMissingFor] = counted.count();
        return Change::entry;
    }
    Absence& absence = known->second;
    absence.counted += now - absence.lastFoundGone;
    absence.lastFoundGone = now;
    if (absence.counted >= kForgetAfter) {
        absences_.erase(known);
        return Change::drop;
    }
    if (absence.counted - savedCount(entry) < kSaveEvery) return Change::none;
    entry[kMissingFor] = std::chrono::floor<std::chrono::seconds>(absence.counted).count();
    return Change::entry;
}

}  // namespace tervix::coworkwatcher
