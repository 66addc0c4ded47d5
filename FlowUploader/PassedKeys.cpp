/*
 * Dates keys through the same cursor functions that name the cursor, so keys and cursor agree on
 * seconds, and prunes them in two passes: age first, then the ceiling on keys behind `from`.
 */
#include "FlowUploader/PassedKeys.h"

#include <algorithm>
#include <vector>

#include "FlowUploader/LogParser.h"

namespace tervix::flowuploader {

// normalizeCursorTimestamp names the second after the stamp, so one second is taken back:
// 12:00:05.3 gives the cursor for 12:00:06, then 12:00:05; a key without a separator is read
// whole.
platform::TimePoint PassedKeys::secondOf(std::string_view key, platform::TimePoint fallback) {
    // The key starts with the record's time stamp, up to the first unit separator.
    const auto next = LogParser::cursorTime(LogParser::normalizeCursorTimestamp(key.substr(0, key.find('\x1f'))));
    return next ? *next - std::chrono::seconds(1) : fallback;
}

std::size_t PassedKeys::prune(platform::TimePoint from) {
    const std::size_t before = keys_.size();
    std::erase_if(keys_, [&](const auto& item) { return item.second < from - kKept; });
    std::vector<Map::iterator> behind;
    for (auto it = keys_.begin(); it != keys_.end(); ++it)
        if (it->second < from) behind.push_back(it);
    // nth_element puts the oldest surplus first, ties broken by key, so ceiling 2 with 5 keys
    // behind erases the 3 oldest.
    if (behind.size() > ceiling_) {
        const auto end = behind.begin() + static_cast<std::ptrdiff_t>(behind.size() - ceiling_);
        std::nth_element(behind.begin(), end, behind.end(), [](const auto& a, const auto& b) {
            return a->second != b->second ? a->second < b->second : a->first < b->first;
        });
        for (auto it = behind.begin(); it != end; ++it)
            keys_.erase(*it);
    }
    return before - keys_.size();
}

}  // namespace tervix::flowuploader
