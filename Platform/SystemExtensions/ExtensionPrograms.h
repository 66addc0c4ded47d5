#pragma once

#include <string>
#include <vector>

// Runs the programs of activated extensions under the service supervisor, in the domain of the
// requesting user (root's in a real run), so they outlive the requesting process and are
// started again when they exit.
namespace tervix::platform::sysext {

// Loads `program` as the service `label` from a property list written to `propertyList` and
// starts it; the process id it runs as, 0 when it could not be started.
[[nodiscard]] int startProgram(const std::string& label, const std::string& program, const std::string& propertyList);

// Stops and unloads the service `label`, then runs `program` with `exitCleanup` when both are
// given: the cleanup an extension asks for after its program ended.
void stopProgram(const std::string& label, const std::string& program, const std::vector<std::string>& exitCleanup);

}  // namespace tervix::platform::sysext
