/*
 * Resolves paths through realpath, and this program's own path from argument zero or
 * /proc/self/exe.
 */
#include "Platform/Paths/OwnPath.h"

#include <climits>
#include <cstdlib>
#include <memory>

namespace tervix::platform::paths {

std::optional<std::string> resolvedPath(std::string_view path) {
    if (path.empty()) return std::nullopt;
    // With a null buffer realpath allocates the result, which std::free releases when the pointer
    // goes.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

std::string ownExecutablePath(std::string_view argv0) {
    auto resolve = [](const std::string& path) -> std::string { return resolvedPath(path).value_or(""); };
    // A bare name such as "tervix" is not resolved against the current folder; only a name with
    // "/" is tried, and any failure falls back to /proc/self/exe.
    if (argv0.find('/') != std::string_view::npos) {
        if (std::string path = resolve(std::string(argv0)); !path.empty()) return path;
    }
    return resolve("/proc/self/exe");
}

}  // namespace tervix::platform::paths
