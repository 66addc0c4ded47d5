#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "tests/support/BoundedWaits.h"

namespace tervix::testing {

// Starts `count` child processes that each run `body(index)` and exit; returns their pids.
inline std::vector<pid_t> forkChildren(int count, const std::function<void(int)>& body) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            body(i);
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    return pids;
}

// Waits (bounded) for every child; true when all exited with status 0.
inline bool waitAll(const std::vector<pid_t>& pids) {
    bool ok = true;
    for (pid_t pid : pids) {
        const int status = reapWithin(pid).value_or(-1);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return ok;
}

// Runs `body` in a child process as `uid` (its group too, no other groups); true when it
// returned true.
inline bool asUser(uid_t uid, const std::function<bool()>& body) {
    return waitAll(forkChildren(1, [&](int) {
        const bool switched = ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
        ::_exit(switched && body() ? 0 : 1);
    }));
}

}  // namespace tervix::testing
