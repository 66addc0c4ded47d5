#include "tests/support/FallbackSandbox.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "tests/support/RemoveTree.h"

namespace tervix::testing {
namespace {

std::string temporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The start of the name of every temporary folder of the test program `program`; the dash
// after the pid keeps program 12's folders apart from program 123's.
std::string testFolderPrefix(pid_t program) {
    return "tervix-test-" + std::to_string(program) + "-";
}

}  // namespace

std::string makeTestFolder(pid_t program) {
    std::string pattern = temporaryFolder() + "/" + testFolderPrefix(program) + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) return {};
    return buffer.data();
}

std::string removeTestFolders(pid_t program, const std::string& quietly) {
    const std::string tmp = temporaryFolder();
    const std::string prefix = testFolderPrefix(program);
    std::vector<std::string> left;
    const auto closer = [](DIR* dir) { ::closedir(dir); };
    if (std::unique_ptr<DIR, decltype(closer)> listing(::opendir(tmp.c_str()), closer); listing) {
        while (const dirent* entry = ::readdir(listing.get())) {
            if (std::string_view(entry->d_name).starts_with(prefix)) left.push_back(tmp + "/" + entry->d_name);
        }
    }
    std::string said;
    for (const auto& folder : left) {
        struct stat status {};
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
        removeTree(folder);
        if (folder == quietly) continue;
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
