#include "tests/support/FallbackSandbox.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tervix::testing {

std::string makeFallbackSandboxRoot() {
    if (const char* set = std::getenv("TERVIX_SANDBOX_ROOT"); set != nullptr && *set != '\0') return {};
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tervix-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) return {};
    std::string folder = buffer.data();
    // Other uids the tests run programs as may pass through it, as through the host's root.
    (void)::chmod(folder.c_str(), 0755);
    ::setenv("TERVIX_SANDBOX_ROOT", folder.c_str(), 1);
    return folder;
}

void removeTree(const std::string& path) {
    if (path.empty()) return;
    (void)::nftw(
        path.c_str(),
        [](const char* entry, const struct stat*, int, FTW*) {
            (void)std::remove(entry);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace tervix::testing
