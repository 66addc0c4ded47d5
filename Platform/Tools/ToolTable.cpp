#include "Platform/Tools/ToolTable.h"

#include <unistd.h>

#include <array>
#include <map>
#include <mutex>

#include "Platform/Env/Environment.h"
#include "Platform/Paths/Paths.h"

namespace tervix::platform::tools {
namespace {

struct Entry {
    std::string_view systemTool;
    std::string_view standIn;  // name of our stand-in program, or "" for the host's own tool
    std::string_view hostTool;
};

constexpr std::array kTable{
    Entry{kIoreg, "ioreg", ""},
    Entry{kLog, "log", ""},
    Entry{kSecurity, "security", ""},
    Entry{kNft, "", "/usr/sbin/nft"},
    Entry{kIptables, "", "/usr/sbin/iptables"},
    Entry{kIp6tables, "", "/usr/sbin/ip6tables"},
    Entry{kIp, "", "/usr/sbin/ip"},
    Entry{kOpenssl, "", "/usr/bin/openssl"},
    Entry{kPs, "", "/bin/ps"},
    Entry{kLaunchctl, "launchctl", ""},
    Entry{kSystemextensionsctl, "systemextensionsctl", ""},
};

std::mutex overridesMutex;
// Never destroyed: a worker thread may still look a tool up while the process exits.
std::map<std::string, std::string, std::less<>>& overrides() {
    static auto* table = new std::map<std::string, std::string, std::less<>>;
    return *table;
}

std::string ownExecutableDirectory() {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return ".";
    return std::string(paths::parentOf(std::string_view(buffer.data(), static_cast<size_t>(n))));
}

}  // namespace

std::string standInDirectory() {
    if (auto dir = environment().get("TERVIX_PLATFORM_TOOLS"); dir && !dir->empty()) return *dir;
    std::string own = ownExecutableDirectory();
    // A stand-in that runs another stand-in already lives in that folder.
    if (paths::fileName(own) == "platform") return own;
    // The application's own program, in Contents/MacOS, runs the stand-ins its helpers run.
    const std::string_view contents = paths::parentOf(own);
    if (paths::fileName(own) == "MacOS" && paths::fileName(contents) == "Contents")
        return paths::join(contents, "Helpers/platform");
    return paths::join(own, "platform");
}

std::string programFor(std::string_view systemTool) {
    {
        std::lock_guard lock(overridesMutex);
        if (auto it = overrides().find(systemTool); it != overrides().end()) return it->second;
    }
    for (const Entry& entry : kTable) {
        if (entry.systemTool != systemTool) continue;
        if (!entry.standIn.empty()) return paths::join(standInDirectory(), entry.standIn);
        return std::string(entry.hostTool);
    }
    return "";
}

ScopedToolOverride::ScopedToolOverride(std::string_view systemTool, std::string program) : tool_(systemTool) {
    std::lock_guard lock(overridesMutex);
    overrides()[tool_] = std::move(program);
}

ScopedToolOverride::~ScopedToolOverride() {
    std::lock_guard lock(overridesMutex);
    overrides().erase(tool_);
}

}  // namespace tervix::platform::tools
