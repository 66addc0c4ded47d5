#pragma once

namespace tervix::platform {

// Ends the process with `status` once standard output and error are flushed. Worker threads
// (HTTP, queues) may still run, so no static destructor runs under them: the log store needs
// nothing more, its entries are written by one write each.
[[noreturn]] void exitProcess(int status);

}  // namespace tervix::platform
