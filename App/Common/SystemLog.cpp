#include "App/Common/SystemLog.h"

#include <cstdio>
#include <string>

#include "Platform/Log/Log.h"

namespace tervix::app {

void systemLog(std::string_view line) {
    static const platform::Logger log("dev.tervix.setup", "system-log");
    log.notice("%{public}s", line);
    // One write of the whole line, so lines of threads that log at once never mix.
    std::string copy(line);
    copy += '\n';
    (void)std::fwrite(copy.data(), 1, copy.size(), stderr);
    (void)std::fflush(stderr);
}

}  // namespace tervix::app
