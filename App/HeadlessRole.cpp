#include <string>

#include "App/Entry.h"
#include "App/SystemLog.h"
#include "Platform/Process/CurrentProcess.h"
#include "Platform/Process/ProcessExit.h"

namespace tervix::app {

void runHeadlessRole() {
    systemLog("tervix: background bootstrap starting (pid=" + std::to_string(platform::currentProcessID()) + ")");
    systemLog("tervix: background bootstrap done");
    platform::exitProcess(0);
}

}  // namespace tervix::app
