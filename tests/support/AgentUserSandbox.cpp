/*
 * Prepares a root-run test sandbox so that processes under other uids can use it. It opens the
 * folders, records the agent uid in the sandbox's setting file, writes the managed preferences and
 * makes one home folder per uid. makeUsersNamespace checks what a multi-user test needs, and
 * asUser builds the setpriv command line that such a test runs under.
 */
#include "tests/support/AgentUserSandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/ChildProcess.h"

namespace tervix::testing {

void openToAgentUser(const Sandbox& sandbox, const TempDir& dir, uid_t agent) {
    ::chmod(std::string(platform::paths::parentOf(sandbox.root())).c_str(), 0755);
    ::chmod(dir.path().c_str(), 0755);
    for (const char* folder : {"/tmp", "/var/tmp"}) {
        std::filesystem::create_directories(sandbox.hostPath(folder));
        ::chmod(sandbox.hostPath(folder).c_str(), 01777);
    }
    // The setting holds the uid in decimal with a trailing newline: agent 501 writes "501\n".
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
    // The group is set to the same number as the uid, as makeUserHomes does.
    return ::chown(path.c_str(), owner, owner) == 0;
}

std::string userHome(const TempDir& dir, uid_t uid) {
    // For example, uid 501 gives `dir`/home-501.
    return dir / ("home-" + std::to_string(uid));
}

bool makeUserHomes(const TempDir& dir, std::initializer_list<uid_t> uids) {
    for (const uid_t uid : uids) {
        std::filesystem::create_directories(userHome(dir, uid));
        // Stops at the first uid whose owner cannot be set; homes made before it stay.
        if (::chown(userHome(dir, uid).c_str(), uid, uid) != 0) return false;
    }
    return true;
}

// Checks run in order and the first unmet one is returned, so the namespace is added only once
// root and setpriv are known to be there.
std::string makeUsersNamespace(const std::string& netns) {
    if (::geteuid() != 0) return "needs root: root's programs run as root, the users' as other uids";
    if (::access("/usr/bin/setpriv", X_OK) != 0) return "needs setpriv";
    if (runChild({"ip", "netns", "add", netns}).exitCode != 0) return "needs a network namespace of its own";
    return "";
}

std::vector<std::string> asUser(uid_t uid, const std::vector<std::string>& argv) {
    const std::string id = std::to_string(uid);
    // asUser(501, {"id"}) gives setpriv --reuid=501 --regid=501 --clear-groups -- id; the "--"
    // keeps the program's own dashed arguments away from setpriv.
    std::vector<std::string> out{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace tervix::testing
