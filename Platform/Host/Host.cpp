#include "Platform/Host/Host.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string_view>

#include "Platform/Env/Environment.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/Paths.h"

namespace tervix::platform::host {
namespace {

// The value of `key` in a KEY=value file (os-release, machine-info), quotes removed.
std::optional<std::string> shellValue(const std::string& path, std::string_view key) {
    const auto text = fs::readFile(path);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
        std::string_view value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace

std::string processHostName() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return {};
    return std::string(name.data());
}

std::string localizedName() {
    if (auto pretty = shellValue("/etc/machine-info", "PRETTY_HOSTNAME"); pretty && !pretty->empty()) return *pretty;
    return processHostName();
}

std::string osVersionString() {
    std::string version = shellValue("/etc/os-release", "VERSION_ID").value_or("");
    struct utsname names {};
    const std::string build = ::uname(&names) == 0 ? names.release : "";
    if (version.empty()) version = build.empty() ? "unknown" : build;
    return build.empty() ? "Version " + version : "Version " + version + " (Build " + build + ")";
}

std::string userShortName() {
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

std::string temporaryDirectory() {
    if (auto dir = environment().get("TMPDIR"); dir && !dir->empty()) return *dir;
    return paths::hostPath("/tmp");
}

}  // namespace tervix::platform::host
