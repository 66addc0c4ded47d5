#include "tests/support/StagedBuild.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "tests/support/BuildPaths.h"

namespace tervix::testing {
namespace {

namespace fs = std::filesystem;

// `target` as a link to the file `source`, or a copy of it with its mode where no link can be made.
bool stageFile(const fs::path& source, const fs::path& target) {
    if (::link(source.c_str(), target.c_str()) == 0) return true;
    std::error_code error;
    return fs::copy_file(source, target, error) && !error;
}

// A folder every user can enter and read, as the host's own program folders are.
bool makeOpenFolders(const fs::path& folder, const fs::path& top) {
    std::error_code error;
    fs::create_directories(folder, error);
    for (fs::path at = folder; !at.empty() && at != top; at = at.parent_path()) {
        if (::chmod(at.c_str(), 0755) != 0) return false;
    }
    return !error;
}

bool stage(const fs::path& source, const fs::path& target, const fs::path& top) {
    std::error_code error;
    const auto status = fs::symlink_status(source, error);
    if (error) return false;
    if (fs::is_symlink(status)) {
        fs::copy_symlink(source, target, error);
        return !error;
    }
    if (!fs::is_directory(status)) return makeOpenFolders(target.parent_path(), top) && stageFile(source, target);
    if (!makeOpenFolders(target, top)) return false;
    for (const auto& entry : fs::directory_iterator(source, error)) {
        if (!stage(entry.path(), target / entry.path().filename(), top)) return false;
    }
    return !error;
}

}  // namespace

StagedBuild::StagedBuild(const std::vector<std::string>& items) {
    if (::chmod(dir_.path().c_str(), 0755) != 0) return;
    const fs::path build = fs::path(binDir()).parent_path();
    staged_ = true;
    for (const auto& item : items)
        staged_ = staged_ && stage(build / item, fs::path(dir_.path()) / item, dir_.path());
}

}  // namespace tervix::testing
