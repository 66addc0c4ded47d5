#include "tests/support/AgentUserSandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"

namespace tervix::testing {

void openToAgentUser(const Sandbox& sandbox, const TempDir& dir, uid_t agent) {
    ::chmod(std::string(platform::paths::parentOf(sandbox.root())).c_str(), 0755);
    ::chmod(dir.path().c_str(), 0755);
    for (const char* folder : {"/tmp", "/var/tmp"}) {
        std::filesystem::create_directories(sandbox.hostPath(folder));
        ::chmod(sandbox.hostPath(folder).c_str(), 01777);
    }
    writeFile(sandbox.hostPath(std::string(platform::fs::kAgentUserSetting)), std::to_string(agent) + "\n");
    // As root's services do once they have logged: the agent user cannot make its own folder.
    (void)platform::prepareLogStoreFolder(agent);
}

bool writeManagedPreferences(const Sandbox& sandbox, const std::string& dictionaryBody, uid_t owner) {
    const std::string path = sandbox.hostPath("/Library/Managed Preferences/dev.tervix.setup.proxymonitor.plist");
    writeFile(path, R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
)" + dictionaryBody + "</dict></plist>\n");
    ::chmod(path.c_str(), 0644);
    return ::chown(path.c_str(), owner, owner) == 0;
}

}  // namespace tervix::testing
