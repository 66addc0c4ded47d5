#include "App/Common/AppLogs.h"

#include <string>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Time/Clock.h"
#include "Platform/Time/Iso8601.h"

namespace tervix::app {
namespace {

// Both logs lie in a folder every user can write to: each line is one write on an append
// descriptor that never follows a link, so parallel writers (and two creating the file at
// once) keep every line whole, and a file planted by another user is left alone.
void appendLine(std::string_view systemPath, const std::string& line) {
    (void)platform::fs::appendWholeToOwnFile(platform::paths::hostPath(systemPath), line);
}

}  // namespace

void debugLog(std::string_view text) {
    std::string line = platform::iso8601::withSeconds(platform::systemClock().now());
    line += ' ';
    line += text;
    line += '\n';
    appendLine(kSetupLogPath, line);
}

void _installLog(std::string_view text) {
    std::string line = "[" + platform::iso8601::withSeconds(platform::systemClock().now()) + "] ";
    line += text;
    line += '\n';
    appendLine(kInstallLogPath, line);
}

}  // namespace tervix::app
