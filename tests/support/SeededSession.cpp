/*
 * Seeds a session as if one had just started: IDs, cwd and a millisecond ISO 8601 start time from
 * the system clock, saved with any save failure ignored.
 */
#include "tests/support/SeededSession.h"

#include "Hook/Sessions/SessionStore.h"
#include "Platform/Time/Clock.h"
#include "Platform/Time/Iso8601.h"

namespace tervix::testing {

SessionState seedSession(const std::string& sessionID, const std::string& runID, const std::string& cwd) {
    SessionState state;
    state.session_id = sessionID;
    state.run_id = runID;
    state.started_at = platform::iso8601::withMilliseconds(platform::systemClock().now());
    state.cwd = cwd;
    (void)SessionStore::save(state);
    return state;
}

}  // namespace tervix::testing
