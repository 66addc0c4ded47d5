#include "Platform/Paths/OwnPath.h"

#include <climits>
#include <cstdlib>
#include <memory>

namespace tervix::platform::paths {

std::string ownExecutablePath(std::string_view argv0) {
    auto resolve = [](const std::string& path) -> std::string {
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
        return resolved ? std::string(resolved.get()) : std::string();
    };
    if (argv0.find('/') != std::string_view::npos) {
        if (std::string path = resolve(std::string(argv0)); !path.empty()) return path;
    }
    return resolve("/proc/self/exe");
}

}  // namespace tervix::platform::paths
