#pragma once

#include <string>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"

namespace tervix::platform {

// Forks a guardian that waits for the end of a pipe whose only writer is this process and then
// runs `command` (a program and its arguments), so firewall rules go with the process however
// it dies. To be started before any connection exists. Returns the pipe's write end, to be
// kept open for the life of the process; none when the guardian could not be started.
[[nodiscard]] UniqueFd startTableGuardian(std::vector<std::string> command);

}  // namespace tervix::platform
