/*
 * Runs an extension's program as a supervised service in the calling user's gui domain.
 * startProgram writes a property list naming the program, loads it with launchctl bootstrap, and
 * reads the pid back from launchctl print. stopProgram boots the service out, then runs the
 * optional cleanup command. Every launchctl call shares one timeout. A failed start comes back as
 * pid 0, while stop ignores every result.
 */
#include "Platform/SystemExtensions/ExtensionPrograms.h"

#include <unistd.h>

#include <chrono>
#include <sstream>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Text/XmlText.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"

namespace tervix::platform::sysext {
namespace {

using namespace std::chrono_literals;

// A boot-out waits up to 5 s for the program before it kills it.
constexpr auto kLaunchctlTimeout = 30s;

std::string domain() {
    // The domain is keyed by the real uid, so uid 501 gives "gui/501" and a root process loads
    // into "gui/0".
    return "gui/" + std::to_string(::getuid());
}

tools::ToolRun launchctl(const std::vector<std::string>& arguments) {
    return tools::runTool(tools::programFor(tools::kLaunchctl), arguments, kLaunchctlTimeout);
}

// Label and program are escaped as XML text. RunAtLoad starts the program on bootstrap, and
// KeepAlive has the supervisor start it again whenever it exits.
std::string serviceList(const std::string& label, const std::string& program) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>Label</key>\n\t<string>" +
           text::xmlEscaped(label) + "</string>\n\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" +
           text::xmlEscaped(program) +
           "</string>\n\t</array>\n\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>KeepAlive</key>\n\t<true/>\n"
           "</dict>\n</plist>\n";
}

// The "pid = N" line of the supervisor's report on a running service.
int pidOf(const std::string& report) {
    // Takes the first line holding "pid = ", and stoi reads its leading digits, so "pid = 4123"
    // gives 4123. A non-numeric or out-of-range value gives 0, and so does a report without the
    // line.
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("pid = ");
        if (at == std::string::npos) continue;
        try {
            return std::stoi(line.substr(at + 6));
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

}  // namespace

int startProgram(const std::string& label, const std::string& program, const std::string& propertyList) {
    // The list is rewritten on every start, so a changed program path reaches the supervisor at
    // the next bootstrap.
    if (!fs::replaceFile(propertyList, serviceList(label, program), 0644)) return 0;
    auto loaded = launchctl({"bootstrap", domain(), propertyList});
    // Only a bootstrap that ran to completion and exited non-zero is retried, and only once. A
    // tool that failed to start or timed out goes straight to the failure return.
    if (loaded.started && !loaded.timedOut && loaded.exitStatus != 0) {
        // Still loaded from an earlier run: that one gives way.
        (void)launchctl({"bootout", domain() + "/" + label});
        loaded = launchctl({"bootstrap", domain(), propertyList});
    }
    if (!loaded.started || loaded.timedOut || loaded.exitStatus != 0) return 0;
    const auto report = launchctl({"print", domain() + "/" + label});
    // 0 here can also mean the service loaded but the report held no pid line.
    return report.exitStatus == 0 ? pidOf(report.output) : 0;
}

void stopProgram(const std::string& label, const std::string& program, const std::vector<std::string>& exitCleanup) {
    (void)launchctl({"bootout", domain() + "/" + label});
    // The cleanup runs even if the bootout failed, bounded by its own 30 s, and only when both the
    // program and the arguments are non-empty.
    if (!exitCleanup.empty() && !program.empty()) (void)tools::runTool(program, exitCleanup, 30s);
}

}  // namespace tervix::platform::sysext
