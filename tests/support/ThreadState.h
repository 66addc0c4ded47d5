#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace tervix::testing {

// Whether thread `tid` of this process sleeps (state S), as one blocked joining another does: a
// test that must act only once a thread waits in a destructor looks for this, however slowly the
// thread got there.
inline bool threadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t nameEnd = line.rfind(')');
    return nameEnd != std::string::npos && line.compare(nameEnd + 1, 2, " S") == 0;
}

}  // namespace tervix::testing
