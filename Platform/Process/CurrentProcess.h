#pragma once

#include <sys/types.h>

namespace tervix::platform {

// This process's id.
[[nodiscard]] pid_t currentProcessID();

// The user this process acts as (its effective uid).
[[nodiscard]] uid_t effectiveUserID();

// The user who started this process (its real uid).
[[nodiscard]] uid_t realUserID();

}  // namespace tervix::platform
