/*
 * Turns a command line the program cannot run into a message on standard error and an exit with
 * the usage status. refuse() builds on explain() and then exitProcess(). refuseArgument() and
 * acceptOnly() get their message from problemWith(), and commandProblem() builds it for tools that
 * take a command first.
 */
#include "Platform/Process/CommandLine.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "Platform/Process/ProcessExit.h"

namespace tervix::platform::commandline {

std::vector<std::string_view> arguments(int argc, char** argv) {
    // argv[0] is the program's name, so an argc of 0 or 1 gives an empty list; the views point
    // into argv's strings.
    return argc > 1 ? std::vector<std::string_view>(argv + 1, argv + argc) : std::vector<std::string_view>{};
}

void explain(std::string_view program, std::string_view problem, std::string_view usage) {
    std::string text;
    // An empty problem, which problemWith() gives for "--help", leaves only the usage line.
    if (!problem.empty()) text.append(program).append(": ").append(problem).append("\n");
    text.append(usage).append("\n");
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

void refuse(std::string_view program, std::string_view problem, std::string_view usage) {
    explain(program, problem, usage);
    exitProcess(kUsageStatus);
}

std::string problemWith(std::string_view argument) {
    if (argument == "--help" || argument == "-h") return "";
    return std::string(argument.starts_with("-") ? "unknown option '" : "unexpected argument '")
        .append(argument)
        .append("'");
}

std::string commandProblem(std::span<const std::string_view> arguments, std::span<const std::string_view> commands) {
    if (arguments.empty()) return "a command is needed";
    const std::string_view command = arguments.front();
    // A known command in first place means only its operands were wrong: ["add", "x"] with
    // commands {"add"} gives "wrong operands for add".
    if (std::ranges::find(commands, command) != commands.end())
        return std::string("wrong operands for ").append(command);
    if (command.starts_with("-")) return problemWith(command);
    return std::string("unknown command '").append(command).append("'");
}

void refuseArgument(std::string_view program, std::string_view argument, std::string_view usage) {
    refuse(program, problemWith(argument), usage);
}

void acceptOnly(std::string_view program, std::span<const std::string_view> arguments,
                std::span<const std::string_view> switches, std::string_view usage) {
    for (const std::string_view argument : arguments) {
        // refuseArgument() does not return, so the first argument outside `switches` ends the
        // process.
        if (std::ranges::find(switches, argument) == switches.end()) refuseArgument(program, argument, usage);
    }
}

}  // namespace tervix::platform::commandline
