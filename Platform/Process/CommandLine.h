#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// What every program does with a command line it cannot run: it says what is wrong and how it is
// used on standard error, writes nothing to standard output and ends with status 2, the status
// shells and service supervisors read as a usage error. Nothing has started by then, so nothing
// is logged either.
namespace tervix::platform::commandline {

inline constexpr int kUsageStatus = 2;

// The arguments after the program's name.
[[nodiscard]] std::vector<std::string_view> arguments(int argc, char** argv);

// "<program>: <problem>" (left out when `problem` is empty), then `usage` ("usage: ..."), each on a
// line of its own on standard error.
void explain(std::string_view program, std::string_view problem, std::string_view usage);

// explain(), then the process ends with kUsageStatus.
[[noreturn]] void refuse(std::string_view program, std::string_view problem, std::string_view usage);

// What refuse() says of one argument the program does not take: nothing for "--help" and "-h"
// (the usage alone answers them), "unknown option '…'" for an option, else "unexpected argument '…'".
[[nodiscard]] std::string problemWith(std::string_view argument);

// What refuse() says of a tool's command line that is not one of its `commands` with the right
// operands: "a command is needed", "wrong operands for <command>", "unknown command '…'", or
// problemWith() of an option in the command's place.
[[nodiscard]] std::string commandProblem(std::span<const std::string_view> arguments,
                                         std::span<const std::string_view> commands);

// refuse() with problemWith(argument).
[[noreturn]] void refuseArgument(std::string_view program, std::string_view argument, std::string_view usage);

// For a program whose arguments are only switches: refuses the first argument that is none of
// `switches`. `arguments` starts after the program's name.
void acceptOnly(std::string_view program, std::span<const std::string_view> arguments,
                std::span<const std::string_view> switches, std::string_view usage);

}  // namespace tervix::platform::commandline
