#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Hook/Sessions/SessionState.h"
#include "Platform/Time/Clock.h"

// Per-session state files of tvx-hook, one small JSON file per coding-agent session.
namespace tervix::SessionStore {

// TERVIX_CC_STATE_DIR when set and non-empty (unchanged), else /tmp/tervix-cc, or
// ~/.tervix/hook-state when /tmp/tervix-cc exists but is not private to this user; inside it
// "proj-<key>" when the project key is non-empty. Creates nothing. A folder that is not
// private to this user (an explicit one included) is never used: nothing is then stored.
std::string scopedStateDir();

// Whether session state can be kept: the folder above exists, or could be made, private to
// this user.
[[nodiscard]] bool canKeepState();

// TERVIX_PROJECT_KEY with blanks and tabs trimmed; "" when absent.
std::string projectKey();

// The state file of a session id: the id made safe as a file name, then ".json".
std::string statePath(std::string_view sessionID);

// Reads and decodes a session's state; nothing when missing, unreadable or undecodable.
std::optional<SessionState> load(std::string_view sessionID);

// Writes the state file of state.session_id whole, replacing it in one rename.
[[nodiscard]] bool save(const SessionState& state);

// Removes a session's state file; nothing for an empty id; failures are ignored.
void remove(std::string_view sessionID);

// Removes state files last modified more than 24 hours before now.
void cleanupStale(platform::Clock& clock = platform::systemClock());

// Another session's state in the same working folder that has a run.
std::optional<SessionState> findCoworkPeer(std::string_view cwd, std::string_view excludeSessionID);

}  // namespace tervix::SessionStore
