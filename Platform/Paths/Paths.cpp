/*
 * Path helpers: the home folder, joining, mapping system paths onto this host under an optional
 * sandbox root, splitting, and file-name encoding. hostPath reads the sandbox root on every call:
 * a root set by setSandboxRoot, else TERVIX_SANDBOX_ROOT.
 */
#include "Platform/Paths/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Env/Environment.h"

namespace tervix::platform::paths {
namespace {

std::mutex rootMutex;
// Once set it overrides the environment for the rest of the process; setting "" means no root,
// whatever the environment says.
std::optional<std::string> explicitRoot;

// Matches whole components: "/private/tmp" matches "/private/tmp" and "/private/tmp/x" but not
// "/private/tmpx".
bool startsWithComponent(std::string_view path, std::string_view prefix) {
    return path.substr(0, prefix.size()) == prefix && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

std::string homeDirectory() {
    if (auto home = environment().get("HOME"); home && !home->empty()) return *home;
    // An entry too large for this fixed buffer makes getpwuid_r fail, and "/" is returned.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return "/";
}

std::string join(std::string_view base, std::string_view name) {
    // A lone "/" base is kept: join("/", "x") is "/x", join("/a//", "/b") is "/a/b", and join("",
    // "x") is "/x".
    while (base.size() > 1 && base.back() == '/')
        base.remove_suffix(1);
    while (!name.empty() && name.front() == '/')
        name.remove_prefix(1);
    std::string out(base);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string sandboxRoot() {
    std::lock_guard lock(rootMutex);
    if (explicitRoot) return *explicitRoot;
    return environment().get("TERVIX_SANDBOX_ROOT").value_or("");
}

void setSandboxRoot(std::string root) {
    std::lock_guard lock(rootMutex);
    explicitRoot = std::move(root);
}

std::string hostPath(std::string_view systemPath) {
    // Relative and empty paths are returned as given, not even moved below the sandbox root.
    if (systemPath.empty() || systemPath.front() != '/') return std::string(systemPath);
    struct Prefix {
        std::string_view system;
        std::string_view host;
    };
    // Browsers on Linux read system-wide native-messaging manifests from /etc; Brave reads
    // Chrome's folder there.
    static constexpr std::array<Prefix, 7> kPrefixes{{
        {"/private/tmp", "/tmp"},
        {"/private/var", "/var"},
        {"/Library/Google/Chrome/NativeMessagingHosts", "/etc/opt/chrome/native-messaging-hosts"},
        {"/Library/Microsoft/Edge/NativeMessagingHosts", "/etc/opt/edge/native-messaging-hosts"},
        {"/Library/Application Support/Chromium/NativeMessagingHosts", "/etc/chromium/native-messaging-hosts"},
        {"/Library/Application Support/BraveSoftware/Brave-Browser/NativeMessagingHosts",
         "/etc/opt/chrome/native-messaging-hosts"},
        {"/Applications/Tervix Setup.app", "/opt/tervix/Tervix Setup.app"},
    }};
    std::string mapped(systemPath);
    // The first match in table order wins: "/private/tmp/dev.tervix.setup/x" becomes
    // "/tmp/dev.tervix.setup/x".
    for (const Prefix& prefix : kPrefixes) {
        if (startsWithComponent(systemPath, prefix.system)) {
            mapped = std::string(prefix.host) + std::string(systemPath.substr(prefix.system.size()));
            break;
        }
    }
    const std::string root = sandboxRoot();
    if (root.empty()) return mapped;
    // With root "/sb", "/tmp/x" becomes "/sb/tmp/x"; join leaves exactly one "/" between them.
    return join(root, mapped);
}

// Views into the argument, which must outlive the result: "a" gives ".", "/a" gives "/", "/a/b"
// gives "/a", and "/a/" gives "/a".
std::string_view parentOf(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// "/a/b" gives "b"; a trailing "/" gives "".
std::string_view fileName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tervix::platform::paths

namespace tervix::platform::paths {

std::string safeFileName(std::string_view id) {
    // "." and ".." name a folder, not a file in it: their dots are encoded too.
    if (id == "." || id == "..") return id.size() == 1 ? "%2E" : "%2E%2E";
    std::string out;
    out.reserve(id.size());
    // "%" is encoded too, so an encoded name never reads as an unencoded one: "a/b%" becomes
    // "a%2Fb%25".
    for (char c : id) {
        switch (c) {
            case '%':
                out += "%25";
                break;
            case '/':
                out += "%2F";
                break;
            case '\0':
                out += "%00";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace tervix::platform::paths
