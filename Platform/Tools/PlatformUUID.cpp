/*
 * Derives a platform UUID from the first machine-id file that can be read and parsed.
 * uuidFromMachineId trims trailing line feeds and spaces, requires exactly 32 hex digits, then
 * inserts dashes and upper-cases the digits.
 */
#include "Platform/Tools/PlatformUUID.h"

#include <cctype>

#include "Platform/FileSystem/FileSystem.h"

namespace tervix::platform {

std::optional<std::string> uuidFromMachineId(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    if (text.size() != 32) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isxdigit(c) == 0) return std::nullopt;
        // Dashes go before digits 8, 12, 16 and 20, which gives the 8-4-4-4-12 groups, 36
        // characters in all.
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += static_cast<char>(std::toupper(c));
    }
    return out;
}

std::optional<std::string> platformUUID() {
    // A machine property, not user state: read from the host, never from a sandbox.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        if (auto text = fs::readFile(path)) {
            if (auto uuid = uuidFromMachineId(*text)) return uuid;
        }
    }
    return std::nullopt;
}

}  // namespace tervix::platform
