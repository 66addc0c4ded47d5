/*
 * Writes one launch line as a public notice to a system logger and, with a line feed added, to
 * standard error.
 */
#include "App/Window/LaunchLog.h"

#include <cstdio>
#include <string>

#include "Platform/Log/Log.h"

namespace tervix::app {

void launchLog(std::string_view text) {
    static const platform::Logger logger{"dev.tervix.setup", "app"};
    logger.notice("%{public}s", text);
    const std::string line = std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tervix::app
