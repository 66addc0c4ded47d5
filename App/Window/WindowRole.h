#pragma once

namespace tervix::app {

// Runs the window application and ends the process with status 0 when its run returns.
[[noreturn]] void runWindowRole(int& argc, char** argv);

}  // namespace tervix::app
