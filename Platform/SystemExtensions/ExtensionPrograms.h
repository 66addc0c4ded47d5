#pragma once

#include <string>
#include <vector>

// Starts and stops the programs of activated extensions, in the system's own domain: a program
// is detached from the requesting process, so it outlives it.
namespace tervix::platform::sysext {

// The process id of the started program, 0 when it could not be started.
[[nodiscard]] int startProgram(const std::string& program);

// Ends the program that runs as `pid` (only while that process still runs `program`, so a
// reused process id is never hit), then runs `program` with `exitCleanup` when it is not empty:
// the cleanup an extension asks for after it exits.
void stopProgram(int pid, const std::string& program, const std::vector<std::string>& exitCleanup);

// Whether `pid` is a live (not zombie) process running `program`.
[[nodiscard]] bool isRunning(int pid, const std::string& program);

}  // namespace tervix::platform::sysext
