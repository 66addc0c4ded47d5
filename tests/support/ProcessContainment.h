#pragma once

#include <string>

namespace tervix::testing {

// How the processes a test program starts are made to end with it.
enum class Containment {
    none,          // neither form could be set up
    cgroup,        // a cgroup (v2) of its own, killed as a whole
    processGroup,  // a process group of its own; children that start sessions escape it
};

// Moves this test program into a cgroup of its own, so that every process it starts, and every
// process those start (daemons with sessions of their own included), lands there too, and
// starts a watcher outside that cgroup which kills everything in it once this program has
// ended, however it ended: a CTest time-out's SIGKILL too. Where no cgroup can be made, this
// program leads a process group of its own, which the watcher kills instead.
// TERVIX_TEST_CONTAINMENT=group asks for the process group where a cgroup could be made.
// Call first thing in main, while the program has one thread.
Containment containTestProcesses();

// The folder of the cgroup this program was moved into; "" when it was not.
[[nodiscard]] const std::string& containmentCgroup();

}  // namespace tervix::testing
