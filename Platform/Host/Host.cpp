/*
 * Answers questions about the host: its display and network names, the OS version, the effective
 * and real users' names, fresh random UUIDs and the temporary folder. The sources are the
 * KEY=value files under /etc (through shellValue), gethostname, uname, the password database,
 * getrandom and the environment. The functions share no state and can be called in any order.
 */
#include "Platform/Host/Host.h"

#include <pwd.h>
#include <sys/random.h>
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
    // readFile follows links and reads only a regular file; anything else counts as no value.
    const auto text = fs::readFile(path);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // The key must be followed directly by '=', so "NAME" does not match "NAME_ID=". The first
        // matching line wins, and "KEY=" gives an empty value.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
        std::string_view value = line.substr(key.size() + 1);
        // Strips one matching pair of quotes with no unescaping: "'a b'" gives "a b", while "\"x'"
        // stays as it is.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

// The password database's name for `uid`; empty when it has none.
std::string nameOfUser(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    // The buffer is not grown, so an entry that does not fit gives an empty name, just as a
    // missing uid does.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

}  // namespace

std::string processHostName() {
    std::array<char, 256> name{};
    // Passing one byte less than the zeroed array keeps a final zero, so even a truncated name
    // stays terminated.
    if (::gethostname(name.data(), name.size() - 1) != 0) return {};
    return std::string(name.data());
}

std::string localizedName() {
    // An empty pretty name falls back just as a missing one does.
    if (auto pretty = shellValue("/etc/machine-info", "PRETTY_HOSTNAME"); pretty && !pretty->empty()) return *pretty;
    return processHostName();
}

std::string osVersionString() {
    std::string version = shellValue("/etc/os-release", "VERSION_ID").value_or("");
    struct utsname names {};
    const std::string build = ::uname(&names) == 0 ? names.release : "";
    if (version.empty()) version = build.empty() ? "unknown" : build;
    // VERSION_ID "12" with release "6.1.0" gives "Version 12 (Build 6.1.0)". Without os-release
    // the release fills both places. Without either, the result is "Version unknown".
    return build.empty() ? "Version " + version : "Version " + version + " (Build " + build + ")";
}

std::string userShortName() {
    return nameOfUser(::geteuid());
}

// The real uid, unlike userShortName, which uses the effective uid.
std::string loginName() {
    return nameOfUser(::getuid());
}

std::string randomUUID() {
    std::array<unsigned char, 16> bytes{};
    // The kernel's random source: names must not repeat across processes started together.
    size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        // Short reads and failures, such as EINTR, just loop until all 16 bytes are filled.
        if (n > 0) filled += static_cast<size_t>(n);
    }
    // The high nibble of byte 6 becomes 4, the version.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become binary 10, the variant.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, two hex digits per
        // byte.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

std::string temporaryDirectory() {
    if (auto dir = environment().get("TMPDIR"); dir && !dir->empty()) return *dir;
    // hostPath maps the system default into the sandbox when one is set.
    return paths::hostPath("/tmp");
}

}  // namespace tervix::platform::host
