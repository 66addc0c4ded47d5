/*
 * Runs a child program to its end or its timeout, with standard input inherited and both output
 * streams captured. It logs the command line, the outcome, and up to kLoggedOutputCharacters of
 * each stream to the install log. The two public runners share this path and differ only in their
 * log prefix and whether the result reaches the caller.
 */
#include "App/Tabs/Trouble/ChildRunner.h"

#include <cstdint>

#include "App/Common/AppLogs.h"
#include "Platform/Text/Characters.h"
#include "Platform/Text/Utf8.h"
#include "Platform/Tools/ToolRunner.h"

namespace tervix::app {
namespace {

CapturedRun run(std::string_view prefix, const std::string& path, const std::vector<std::string>& arguments,
                std::chrono::milliseconds timeout) {
    // With no arguments the logged line ends in the space after the path.
    std::string commandLine = path + " ";
    for (size_t i = 0; i < arguments.size(); ++i)
        commandLine += (i == 0 ? "" : " ") + arguments[i];
    _installLog(std::string(prefix) + commandLine);

    // `maxOutput` is SIZE_MAX so the returned output is whole; only the logged copy is cut.
    const auto child = platform::tools::runTool(path, arguments, timeout,
                                                {.captureErrors = true, .maxOutput = SIZE_MAX, .inheritStdin = true});
    if (!child.started) {
        _installLog(std::string(prefix) + "! launch failed: " + child.launchError);
        // A launch failure or a timeout returns the default CapturedRun, -1 and empty output, and
        // logs no exit line.
        return {};
    }
    if (child.timedOut) {
        _installLog(std::string(prefix) + "! timed out after " + std::to_string(timeout.count()) + " ms, killed");
        return {};
    }
    _installLog(std::string(prefix) + "exit=" + std::to_string(child.exitStatus));
    // Output that is not valid UTF-8 becomes empty, both in the log and in what is returned.
    const std::string_view output = platform::text::utf8OrEmpty(child.output);
    const std::string_view errors = platform::text::utf8OrEmpty(child.errors);
    if (!output.empty())
        _installLog("OUT  " + std::string(platform::text::prefixCharacters(output, kLoggedOutputCharacters)));
    if (!errors.empty())
        _installLog("ERR  " + std::string(platform::text::prefixCharacters(errors, kLoggedOutputCharacters)));
    return {child.exitStatus, std::string(output)};
}

}  // namespace

void _runSync(const std::string& path, const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
    (void)run("RUN  ", path, arguments, timeout);
}

CapturedRun _runSyncCapture(const std::string& path, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout) {
    return run("CAP  ", path, arguments, timeout);
}

}  // namespace tervix::app
