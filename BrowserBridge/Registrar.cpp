#include "BrowserBridge/Registrar.h"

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

void registerHost(std::string_view argv0) {
    const std::string bytes = platform::json::dumpPretty(NativeHostManifest::forProgram(selfPath(argv0)).toJson());
    for (const std::string& folder : browserDirs()) {
        // A browser reads the manifest as whoever runs it: the folders it creates (parents
        // such as /etc/opt included) and the file are readable by all, whatever the umask.
        (void)fs::makeDirectoriesWithMode(paths::hostPath(folder), 0755);
        (void)fs::replaceFile(manifestPath(folder), bytes, 0644);
    }
}

void unregisterHost() {
    for (const std::string& folder : browserDirs())
        (void)fs::removeFile(manifestPath(folder));
}

}  // namespace tervix::browserbridge::Registrar
