#include "tests/support/FallbackSandbox.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "Platform/FileSystem/UniqueFd.h"
#include "tests/support/RemoveTree.h"

namespace tervix::testing {
namespace {

using platform::UniqueFd;

std::string temporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The start of the name of every temporary folder of the test program `program`; the dash
// after the pid keeps program 12's folders apart from program 123's.
std::string testFolderPrefix(pid_t program) {
    return "tervix-test-" + std::to_string(program) + "-";
}

// Where makeTestFolder tells the folders it makes; -1 for nobody.
int& folderListener() {
    static int socket = -1;
    return socket;
}

}  // namespace

std::string makeTestFolder(pid_t program) {
    std::string pattern = temporaryFolder() + "/" + testFolderPrefix(program) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    if (folderListener() >= 0) (void)::send(folderListener(), pattern.data(), pattern.size(), MSG_NOSIGNAL);
    return pattern;
}

void tellTestFoldersTo(int socket) {
    folderListener() = socket;
}

std::string removeTestFolders(pid_t program, const std::set<std::string>& made, const std::string& quietly) {
    std::string said;
    for (const auto& folder : made) {
        const auto slash = folder.rfind('/');
        if (slash == std::string::npos ||
            !std::string_view(folder).substr(slash + 1).starts_with(testFolderPrefix(program))) {
            continue;
        }
        const std::string name = folder.substr(slash + 1);
        const UniqueFd parent(
            ::open(slash == 0 ? "/" : folder.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const UniqueFd dir(
            parent ? ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
        struct stat status {};
        if (!dir || ::fstat(dir.get(), &status) != 0 || status.st_uid != ::geteuid()) continue;
        emptyFolder(dir.get());
        if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 || folder == quietly) continue;
        said += "test watcher: removed " + folder + " left by test program " + std::to_string(program) + "\n";
    }
    return said;
}

std::string makeFallbackSandboxRoot() {
    if (const char* set = std::getenv("TERVIX_SANDBOX_ROOT"); set != nullptr && *set != '\0') return {};
    // Called by the program that is about to contain itself: the folder carries its pid.
    std::string folder = makeTestFolder(::getpid());
    if (folder.empty()) return {};
    // Other uids the tests run programs as may pass through it, as through the host's root.
    (void)::chmod(folder.c_str(), 0755);
    ::setenv("TERVIX_SANDBOX_ROOT", folder.c_str(), 1);
    return folder;
}

}  // namespace tervix::testing
