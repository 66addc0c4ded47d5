#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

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
// Once the program has ended the watcher also removes the named network namespaces the program
// made (`namespaceName`) and its temporary folders (`makeTestFolder`), and says on standard
// error which processes, namespaces and folders it had to remove: each is a test's leak. The
// folder `sandboxFolder` ("" for none), the program's own (its sandbox root, or the TMPDIR that
// `contained` gives its command, which holds that root), it removes unsaid, with all it holds.
// Call first thing in main, while the program has one thread.
Containment containTestProcesses(const std::string& sandboxFolder = "");

// The folder of the cgroup this program was moved into; "" when it was not.
[[nodiscard]] const std::string& containmentCgroup();

// The pid of the test program this process belongs to: the contained program's, in it and in
// the processes it forks, else this process's own. It names the program's namespaces and folders.
[[nodiscard]] pid_t testProgram();

// A name for a named network namespace this test program makes ("tervix-t<pid>-<tag>", the
// pid the program's own, whichever of its processes asks): the watcher removes every namespace
// of that program left once it has ended.
[[nodiscard]] std::string namespaceName(std::string_view tag);

}  // namespace tervix::testing
