#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The system's record of extension builds, kept on disk so the listing tool, the approval
// tool and every requesting process see one truth.
namespace tervix::platform::sysext {

enum class BuildState { waitingForUser, staged, enabled, terminated };

struct KnownBuild {
    std::string identifier;
    std::string shortVersion;
    std::string build;
    std::string name;  // the program's name, for the listing
    BuildState state = BuildState::waitingForUser;
    std::string program;  // the installed copy's program; "" when the build carries none
    int pid = 0;          // the running program, 0 for none
};

struct Registry {
    std::vector<std::string> approved;
    std::vector<KnownBuild> builds;

    [[nodiscard]] bool isApproved(std::string_view identifier) const;
    [[nodiscard]] KnownBuild* enabledBuild(std::string_view identifier);
};

// Folder of the installed copies and the record: below the sandbox root in tests.
[[nodiscard]] std::string storeDirectory();

// Runs `change` on the record under an exclusive lock and saves what it leaves; answers false
// when the store is unprotected or unreadable. A missing store is made.
[[nodiscard]] bool updateRegistry(const std::string& store, const std::function<void(Registry&)>& change);
// The record as it stands; an empty one when there is none yet.
[[nodiscard]] std::optional<Registry> readRegistry(const std::string& store);

// One listing line per known build: enabled and active marks, team, identifier with
// "(short/build)", name, and the state in brackets.
[[nodiscard]] std::string listing(const Registry& registry);
[[nodiscard]] std::string_view stateText(BuildState state);

}  // namespace tervix::platform::sysext
