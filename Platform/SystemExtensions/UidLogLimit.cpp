/*
 * Limits log lines per uid with a one-minute window for each entry, all under one mutex, so every
 * thread shares the same counts.
 */
#include "Platform/SystemExtensions/UidLogLimit.h"

#include <chrono>

namespace tervix::platform::sysext {

std::optional<std::size_t> UidLogLimit::admit(std::optional<uid_t> uid) {
    constexpr auto kMinute = std::chrono::minutes(1);
    const TimePoint now = clock_.now();
    // A clock set back counts as a minute gone.
    const auto minuteOver = [&](const Entry& entry) {
        return !entry.minuteStart || now < *entry.minuteStart || now - *entry.minuteStart >= kMinute;
    };
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[uid];
    // A new minute resets the count but keeps the tally of lines left out; with perMinute 3, calls
    // 4 and 5 return nothing, and the next minute's first call returns 2.
    if (minuteOver(entry)) entry = {now, 0, entry.unlogged};
    if (entry.logged >= perMinute_) {
        ++entry.unlogged;
        return std::nullopt;
    }
    ++entry.logged;
    const std::size_t skipped = entry.unlogged;
    entry.unlogged = 0;
    // Drops only entries with no pending tally and an ended minute, so no uid loses a count.
    if (entries_.size() > kMaxEntries) {
        std::erase_if(entries_, [&](const auto& kept) { return kept.second.unlogged == 0 && minuteOver(kept.second); });
    }
    return skipped;
}

}  // namespace tervix::platform::sysext
