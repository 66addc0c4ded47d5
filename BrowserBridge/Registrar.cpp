#include "BrowserBridge/Registrar.h"

#include <algorithm>

#include "BrowserBridge/NativeHostManifest.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/OwnPath.h"
#include "Platform/Paths/Paths.h"

namespace tervix::browserbridge::Registrar {
namespace {

namespace fs = platform::fs;
namespace paths = platform::paths;

std::string manifestPath(const std::string& folder) {
    return paths::join(paths::hostPath(folder), std::string(kHostName) + ".json");
}

// Brave shares Chrome's folder: one failure is named once.
void noteFailure(std::vector<std::string>& failed, const std::string& manifest) {
    if (std::find(failed.begin(), failed.end(), manifest) == failed.end()) failed.push_back(manifest);
}

}  // namespace

std::array<std::string, 4> browserDirs() {
    return {
        "/Library/Google/Chrome/NativeMessagingHosts",
        "/Library/Microsoft/Edge/NativeMessagingHosts",
        "/Library/Application Support/Chromium/NativeMessagingHosts",
        "/Library/Application Support/BraveSoftware/Brave-Browser/NativeMessagingHosts",
    };
}

std::string selfPath(std::string_view argv0) {
    std::string path = paths::resolvedPath(argv0).value_or("");
    if (!path.empty() && path.front() == '/' && fs::exists(path)) return path;
    return paths::hostPath(kFallbackProgramPath);
}

std::vector<std::string> registerHost(std::string_view argv0) {
    const std::string bytes = platform::json::dumpPretty(NativeHostManifest::forProgram(selfPath(argv0)).toJson());
    std::vector<std::string> failed;
    for (const std::string& folder : browserDirs()) {
        // A browser reads the manifest as whoever runs it: the folders it creates (parents
        // such as /etc/opt included) and the file are readable by all, whatever the umask.
        // A folder that cannot be made shows as the manifest's write failing.
        (void)fs::makeDirectoriesWithMode(paths::hostPath(folder), 0755);
        if (!fs::replaceFile(manifestPath(folder), bytes, 0644)) noteFailure(failed, manifestPath(folder));
    }
    return failed;
}

std::vector<std::string> unregisterHost() {
    std::vector<std::string> failed;
    for (const std::string& folder : browserDirs()) {
        const std::string manifest = manifestPath(folder);
        if (!fs::removeFile(manifest) && !fs::isAbsent(manifest)) noteFailure(failed, manifest);
    }
    return failed;
}

}  // namespace tervix::browserbridge::Registrar
