#include "Platform/SystemExtensions/testing/SystemExtensionsTestDriver.h"

#include <sys/stat.h>

#include <chrono>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"

namespace tervix::platform::sysext::testing {
namespace {

// Single-quoted for the shell, so any folder name stays one word.
std::string shellQuoted(const std::string& text) {
    // For example, ab'c becomes 'ab'\''c': the quote is closed, an escaped quote is added, and the
    // quote is reopened.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

SystemExtensionsTestDriver::SystemExtensionsTestDriver(std::string standIn, std::string sandboxRoot,
                                                       std::string workDirectory)
    : standIn_(std::move(standIn)),
      root_(std::move(sandboxRoot)),
      wrapper_(paths::join(workDirectory, "systemextensionsctl")),
      counter_(paths::join(workDirectory, "systemextensionsctl.runs")) {
    (void)fs::makeDirectories(workDirectory);
    // Each run appends one line to the counter before exec, and listingRuns counts those lines.
    const std::string script = "#!/bin/sh\necho run >> " + shellQuoted(counter_) +
                               "\nTERVIX_SANDBOX_ROOT=" + shellQuoted(root_) + " exec " + shellQuoted(standIn_) +
                               " \"$@\"\n";
    (void)fs::replaceFile(wrapper_, script, 0755);
    override_ = std::make_unique<tools::ScopedToolOverride>(tools::kSystemextensionsctl, wrapper_);
    clearOutcomes();
}

SystemExtensionsTestDriver::~SystemExtensionsTestDriver() {
    clearOutcomes();
}

void SystemExtensionsTestDriver::nextOutcome(const std::string& identifier, Outcome outcome, long raw) {
    setNextOutcome(identifier, outcome, raw);
}

int SystemExtensionsTestDriver::listingRuns() const {
    const auto text = fs::readFile(counter_);
    // A missing counter file means the wrapper never ran, so the count is zero.
    if (!text) return 0;
    int runs = 0;
    for (char c : *text)
        runs += c == '\n' ? 1 : 0;
    return runs;
}

bool SystemExtensionsTestDriver::approve(const std::string& identifier) const {
    const auto run = tools::runTool("/usr/bin/env", {"TERVIX_SANDBOX_ROOT=" + root_, standIn_, "approve", identifier},
                                    std::chrono::seconds(10));
    return run.started && !run.timedOut && run.exitStatus == 0;
}

void SystemExtensionsTestDriver::removeTool() {
    override_.reset();  // the old override goes first, or its end would drop the new one
    // Points at a name in the work directory that nothing here creates.
    override_ = std::make_unique<tools::ScopedToolOverride>(tools::kSystemextensionsctl,
                                                            paths::join(paths::parentOf(wrapper_), "missing-tool"));
}

}  // namespace tervix::platform::sysext::testing
