#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>

#include "Platform/Json/Json.h"

namespace tervix::coworkwatcher {

// How long the transcript of each cursor entry has been gone, counted on a steady clock across
// the polls that found it gone: a wall clock stepped forward cannot age an entry, so a transcript
// moved away for a moment is never taken for one gone for weeks. The count is kept in the entry
// (`missing_for`, seconds) an hour at a time, so a restart goes on from it; what was counted since
// the last of those saves is lost with the process, which keeps an entry longer, never shorter.
class GoneTranscripts {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using SteadyNow = std::function<SteadyTime()>;

    // How long an entry outlives its transcript: a transcript moved away and back within it goes
    // on where it was, and the cursor does not grow with every session ever held.
    static constexpr std::chrono::hours kForgetAfter{24 * 30};
    static constexpr std::chrono::hours kSaveEvery{1};

    explicit GoneTranscripts(SteadyNow now);

    enum class Change {
        none,
        entry,  // the entry changed and is to be saved
        drop,   // gone for kForgetAfter: the entry is to be dropped
    };
    // What one poll found of the transcript of `path`'s entry.
    [[nodiscard]] Change found(const std::string& path, platform::json::Value& entry, bool present);

private:
    struct Absence {
        SteadyTime lastFoundGone;
        std::chrono::steady_clock::duration counted;
    };

    SteadyNow now_;
    std::unordered_map<std::string, Absence> absences_;
};

}  // namespace tervix::coworkwatcher
