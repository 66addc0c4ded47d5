/*
 * Implements the test folder and sandbox helpers. TempDir takes a fresh folder from makeTestFolder
 * and, when destroyed, first stops any supervisor below it and then removes the tree. Sandbox
 * builds home and root inside its own TempDir. It points HOME in env and the process-wide sandbox
 * root at them, keeping the previous root to put back.
 */
#include "tests/support/TempDir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/FallbackSandbox.h"
#include "tests/support/ProcessContainment.h"
#include "tests/support/RemoveTree.h"
#include "tests/support/SupervisorsBelow.h"

namespace tervix::testing {

TempDir::TempDir() {
    path_ = makeTestFolder(testProgram());
    if (path_.empty()) throw std::runtime_error("mkdtemp failed");
}

TempDir::~TempDir() {
    // Supervisors end first, so none writes into the tree while it is being removed.
    stopSupervisorsBelow(path_);
    removeTree(path_);
}

// dir_ is declared before home_ and root_, so it exists when they are built from it; previousRoot_
// is read before the body replaces the root.
Sandbox::Sandbox()
    : home_(dir_ / "home"), root_(dir_ / "root"), previousRoot_(platform::paths::sandboxRoot()), scope_(env) {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(root_);
    env.set("HOME", home_);
    platform::paths::setSandboxRoot(root_);
}

// Back to the root before it, the test program's own: with none at all, what still runs after
// the test (a thread, a late log line) would write to the host's system paths.
Sandbox::~Sandbox() {
    platform::paths::setSandboxRoot(previousRoot_);
}

std::string Sandbox::hostPath(const std::string& systemPath) const {
    return platform::paths::hostPath(systemPath);
}

std::vector<std::string> Sandbox::childEnvironment() const {
    // Only these three variables reach the child; PATH falls back to /usr/bin:/bin when the
    // process has none.
    std::vector<std::string> out = {"HOME=" + home_, "TERVIX_SANDBOX_ROOT=" + root_,
                                    "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    return out;
}

void writeFile(const std::string& path, std::string_view content) {
    // Missing parent folders are made first; trunc replaces any existing content.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened reads as an empty string.
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops each line feed, so "a\nb\n" gives {"a", "b"}, "a\n\nb" keeps its empty middle
    // line, and a carriage return stays in its line.
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

}  // namespace tervix::testing
