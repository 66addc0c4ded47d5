/*
 * Reports the machine's host name and builds a display string for the OS version. That string is
 * the PRETTY_NAME of the first os-release file that has one, or "Linux" when none does, followed
 * by the kernel release from uname.
 */
#include "Platform/Device/Device.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <string_view>

#include "Platform/FileSystem/FileSystem.h"

namespace tervix::platform::device {
namespace {

// The cast to unsigned char keeps isspace defined for bytes above 127.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// A value of os-release, unquoted.
std::optional<std::string> osReleaseValue(std::string_view content, std::string_view key) {
    // A last line without a newline is still read, because find gives npos and the rest becomes
    // empty.
    while (!content.empty()) {
        const auto end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        // The key must be followed directly by '=', so "PRETTY_NAMES=x" does not match
        // "PRETTY_NAME".
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string_view value = trimmed(line.substr(key.size() + 1));
        // One matching pair of quotes is stripped: PRETTY_NAME="Debian 12" gives Debian 12.
        // Mismatched quotes are kept, and escapes are not processed.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // An empty value does not end the search; a later line with the same key may still supply
        // one.
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> localizedHostName() {
    char name[256] = {};
    // One byte is kept back and the buffer starts zeroed, so a truncated name is still terminated.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

std::string operatingSystemVersionString() {
    std::string text = "Linux";
    // A file that exists but lacks PRETTY_NAME falls through to the next path.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        auto content = fs::readFile(path);
        if (!content) continue;
        if (auto pretty = osReleaseValue(*content, "PRETTY_NAME")) {
            text = *pretty;
            break;
        }
    }
    utsname names{};
    // If uname fails, the text simply has no kernel suffix.
    if (::uname(&names) == 0) text += std::string(" (kernel ") + names.release + ")";
    return text;
}

}  // namespace tervix::platform::device
