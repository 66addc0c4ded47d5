#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Platform/Time/Clock.h"

namespace tervix::flowuploader {

// The de-duplication keys of the records delivered or shed that a later read may meet again,
// each with the second its time stamp names. Pruning is a pure function of the keys and the
// point it is given, so the cursor's journal, replayed, drops exactly what the loop dropped.
class PassedKeys {
public:
    using Map = std::unordered_map<std::string, platform::TimePoint>;

    // How far behind the cursor keys are kept, so a clock stepped back by up to this much reads
    // those records again without sending them twice.
    static constexpr std::chrono::hours kKept{1};

    explicit PassedKeys(std::size_t ceiling) : ceiling_(ceiling) {}

    // The second a key's time stamp names, or `fallback` when it cannot be read.
    [[nodiscard]] static platform::TimePoint secondOf(std::string_view key, platform::TimePoint fallback);

    [[nodiscard]] bool contains(const std::string& key) const { return keys_.contains(key); }
    void insert(const std::string& key, platform::TimePoint second) { keys_.insert_or_assign(key, second); }
    // Keys of records stamped `kKept` or more before `from` go, and of those stamped before it
    // only the newest `ceiling` stay (the older of two in one second by key), so a flood of
    // lines cannot grow the cursor without bound. Returns how many went.
    std::size_t prune(platform::TimePoint from);
    void clear() { keys_.clear(); }

    [[nodiscard]] const Map& items() const { return keys_; }

private:
    std::size_t ceiling_;
    Map keys_;
};

}  // namespace tervix::flowuploader
